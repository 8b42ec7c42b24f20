// OwnerWake on POSIX systems: a non-blocking pipe and a socket notifier; when
// the pipe cannot be made, a queued call as elsewhere.
#include "owner_wake.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace talmo::host {

struct OwnerWake::Impl {
    QObject* context = nullptr;
    std::function<void()> onWake;
    // Both stay -1 when no pipe could be made; post() then falls back to the queued call.
    int pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
};

OwnerWake::OwnerWake(QObject* context, std::function<void()> onWake)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = context;
    impl_->onWake = std::move(onWake);
    int* fds = impl_->pipe;
    if (::pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    impl_->notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    Impl* impl = impl_.get();
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, context, [impl] {
        char bytes[64];
        // The read end is non-blocking, so this loop ends once the pipe is empty instead of
        // stalling the owner's event loop. Draining before the callback means a post made while
        // onWake runs leaves a fresh byte and wakes the owner again.
        while (::read(impl->pipe[0], bytes, sizeof bytes) > 0) {
        }
        impl->onWake();
    });
}

OwnerWake::~OwnerWake() {
    // The notifier goes first, so that it never watches a closed descriptor.
    impl_->notifier.reset();
    for (int& fd : impl_->pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void OwnerWake::post() {
    if (impl_->pipe[1] >= 0) {
        const char byte = 1;
        // The result can be ignored when the pipe is full: the bytes already waiting will wake the
        // owner.
        [[maybe_unused]] const ssize_t n = ::write(impl_->pipe[1], &byte, 1);
        return;
    }
    Impl* impl = impl_.get();
    QMetaObject::invokeMethod(
        impl->context, [impl] { impl->onWake(); }, Qt::QueuedConnection);
}

} // namespace talmo::host
