// The sanitizers' default suppressions of reports that lie wholly inside
// QtCore, compiled into every executable of a -DTALMO_SANITIZE build
// (cmake/TalmoOptions.cmake adds this file to each one; nothing else may
// define these symbols). QtCore is not built for the checkers, so its own
// QMutex (a futex, not a pthread mutex) orders what it does, and a checker
// sees the calls on either side of that order but not the order itself. Our
// code uses the standard primitives or QMutex from its headers (annotated for
// ThreadSanitizer), never QWaitCondition, so none of these names can match a
// report about our own synchronisation.
//
// ThreadSanitizer, the end of a QThread: QThreadPrivate::finish() (on the
// ending thread) sets the thread's `finished` flag under its QMutex and calls
// QWaitCondition::wakeAll() on its `thread_done` condition; QThread::wait()
// (on the joining thread) reads the flag under the same QMutex and returns
// without touching the condition when the thread is already done; then the
// QThread, and with it the QWaitCondition, is destroyed. The checker sees
// pthread_cond_broadcast() in wakeAll() and pthread_cond_destroy() and
// pthread_mutex_destroy() in ~QWaitCondition(), without the QMutex between
// them (every program that ends a QThread: talmo-host's loop and monitor's
// listener, the plcsim tests' QtLoop).
//
// ThreadSanitizer, implicit sharing: a QByteArray held by two threads (the
// driver's image keeps the bytes of a host's write; the host drops its copy
// when the write is settled) is detached by the thread that writes to it.
// QByteArray::detach() reads the reference count in an inline header function
// (seen by the checker), but drops its reference in QByteArray::reallocData()
// inside QtCore (not seen), so the other thread's free of the last reference
// looks unordered after that read. The count is atomic and the order is
// there; only its half inside QtCore is hidden.
//
// LeakSanitizer, the same end: QThread's constructor makes the thread's
// QThreadData, which the thread itself releases from its own exit handler
// (a thread-local destructor), after QThread::wait() has returned. A program
// that ends right after the wait may be checked for leaks while that handler
// has not run yet, and the data is then reported as lost (1 talmo-host in
// some hundreds under load: 152 bytes from QThread::QThread()). The report's
// stack ends at its first QtCore frame (QtCore keeps no frame pointers for
// the fast unwinder), so only the library can be named: allocations made
// inside QtCore are not checked for leaks; ours, and so every object of ours
// that holds Qt's data, still are.
#if defined(__SANITIZE_THREAD__)
#define TALMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALMO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALMO_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TALMO_LSAN 1
#endif
#endif

#if defined(TALMO_TSAN)
// The runtime's own hook, by its own name.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::wakeAll\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:QByteArray::detach\n";
}
// NOLINTEND(bugprone-reserved-identifier)
#endif

#if defined(TALMO_LSAN)
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Core.so\n";
}
// NOLINTEND(bugprone-reserved-identifier)
#endif
