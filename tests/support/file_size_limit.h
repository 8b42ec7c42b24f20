// A disk that fills at a chosen size, without root: RLIMIT_FSIZE makes a
// write past it short (then EFBIG, "File too large"), as a full disk makes it
// short (then ENOSPC). SIGXFSZ, which would end the process, is ignored for
// as long as the limit holds. POSIX only.
#ifndef TALMO_TESTS_SUPPORT_FILE_SIZE_LIMIT_H
#define TALMO_TESTS_SUPPORT_FILE_SIZE_LIMIT_H

#include <csignal>
#include <sys/resource.h>

namespace talmo::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before_);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit before_{};
    bool set_ = false;
    void (*previous_)(int) = SIG_DFL;
};

} // namespace talmo::test

#endif
