// For programs that end QThreads and may be built with ThreadSanitizer:
// QtCore is not built for it, so the end of a QThread (its own wait
// condition, signalled as the thread finishes and destroyed after wait()) is
// synchronised inside QtCore where the checker cannot see it. Included by
// exactly one source file of such a program (it defines the checker's
// default suppressions); without ThreadSanitizer it holds nothing.
#ifndef TALMO_TOOLS_QTHREAD_TSAN_H
#define TALMO_TOOLS_QTHREAD_TSAN_H

#if defined(__SANITIZE_THREAD__)
#define TALMO_TOOLS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALMO_TOOLS_TSAN 1
#endif
#endif

#if defined(TALMO_TOOLS_TSAN)
extern "C" const char* __tsan_default_suppressions() {
    return "race:QWaitCondition::wakeAll\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:QThreadPrivate::finish\n";
}
#endif

#endif
