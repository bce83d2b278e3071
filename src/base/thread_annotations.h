// Clang's thread-safety annotations: shared state names the mutex that guards
// it (GUARDED_BY), and functions name the mutexes their callers must hold
// (REQUIRES, REQUIRES_SHARED) or must not hold (EXCLUDES). Clang checks them
// under -Wthread-safety (the clang preset and the fuzz build); other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define PM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PM_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) PM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
