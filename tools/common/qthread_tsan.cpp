// ThreadSanitizer's default suppressions, compiled into every executable of a
// -DTALMO_SANITIZE=thread build (cmake/TalmoOptions.cmake adds this file to
// each one; nothing else may define the symbol). Only reports that lie
// wholly inside QtCore are suppressed: QtCore is not built for the checker,
// so its own QMutex (a futex, not a pthread mutex) orders what it does, and
// the checker sees the pthread calls on either side of that order but not the
// order itself. Our code uses the standard primitives or QMutex from its
// headers (annotated for the checker), never QWaitCondition, so none of these
// names can match a report about our own synchronisation.
//
// The end of a QThread: QThreadPrivate::finish() (on the ending thread) sets
// the thread's `finished` flag under its QMutex and calls
// QWaitCondition::wakeAll() on its `thread_done` condition; QThread::wait()
// (on the joining thread) reads the flag under the same QMutex and returns
// without touching the condition when the thread is already done; then the
// QThread, and with it the QWaitCondition, is destroyed. The checker sees
// pthread_cond_broadcast() in wakeAll() and pthread_cond_destroy() and
// pthread_mutex_destroy() in ~QWaitCondition(), without the QMutex between
// them (every program that ends a QThread: talmo-host's loop and monitor's
// listener, the plcsim tests' QtLoop).
#if defined(__SANITIZE_THREAD__)
#define TALMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALMO_TSAN 1
#endif
#endif

#if defined(TALMO_TSAN)
// The runtime's own hook, by its own name.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::wakeAll\n"
           "race:QWaitCondition::~QWaitCondition\n";
}
// NOLINTEND(bugprone-reserved-identifier)
#endif
