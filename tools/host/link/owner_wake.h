// Wakes the thread that made it, from any other thread: post() is called on
// the loop's thread, the callback runs on the owner's event loop. On POSIX
// systems a self-pipe read by a socket notifier (owner_wake_posix.cpp), which
// thread checkers can follow; elsewhere a queued call (owner_wake_portable.cpp).
#ifndef TALMO_HOST_OWNER_WAKE_H
#define TALMO_HOST_OWNER_WAKE_H

#include <QObject>

#include <functional>
#include <memory>

namespace talmo::host {

class OwnerWake {
public:
    // `context` lives on the owner's thread; `onWake` runs there, once for
    // one or more posts that came before it ran.
    OwnerWake(QObject* context, std::function<void()> onWake);
    ~OwnerWake();
    OwnerWake(const OwnerWake&) = delete;
    OwnerWake& operator=(const OwnerWake&) = delete;

    void post(); // any thread

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace talmo::host

#endif
