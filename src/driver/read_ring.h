// The cyclic read list: its entries in one array, read from a head that moves
// on by one for each block served, so a turn of the cycle moves no entry and
// allocates nothing. Internal; listMutex guards it.
#ifndef TALMO_DRIVER_READ_RING_H
#define TALMO_DRIVER_READ_RING_H

#include <cstddef>
#include <utility>
#include <vector>

namespace talmo {

template <typename Entry> class ReadRing {
public:
    ReadRing() = default;
    // Not copied: the copy's front would point into the original.
    ReadRing(const ReadRing&) = delete;
    ReadRing& operator=(const ReadRing&) = delete;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

    // The entry whose turn it is; only when not empty.
    Entry& front() { return *front_; }

    // Adds an entry last in the order of service: just before the head.
    void push_back(Entry entry) {
        if (head_ == 0) {
            entries_.push_back(std::move(entry)); // the last is at the end
        } else {
            entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(head_),
                            std::move(entry));
            ++head_;
        }
        front_ = &entries_[head_];
    }

    // Removes the entry whose turn it is; the next one's turn comes.
    void pop_front() {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        if (head_ >= entries_.size()) {
            head_ = 0;
        }
        front_ = entries_.empty() ? nullptr : &entries_[head_];
    }

    // The entry whose turn it was goes last; only when not empty.
    void rotate() {
        ++front_;
        if (++head_ >= entries_.size()) {
            head_ = 0;
            front_ = entries_.data();
        }
    }

    void clear() {
        entries_.clear();
        head_ = 0;
        front_ = nullptr;
    }

    // fn(entry) for every entry, in the order of service from the head.
    template <typename Fn> void forEach(Fn&& fn) const {
        for (size_t k = 0; k < entries_.size(); ++k) {
            fn(entries_[(head_ + k) % entries_.size()]);
        }
    }

private:
    std::vector<Entry> entries_;
    size_t head_ = 0;
    // &entries_[head_], kept so that a turn of the cycle costs no index
    // arithmetic; null when empty.
    Entry* front_ = nullptr;
};

} // namespace talmo

#endif
