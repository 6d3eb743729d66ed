// Clang's thread-safety analysis: which mutex guards a member, which lock a
// function needs or must not hold. The attributes exist only in clang; for
// any other compiler the macros are empty, so they document the locking and
// cost nothing. The test command builds once with clang and
// -Werror=thread-safety, which turns a read of a guarded member without its
// lock into a build failure.
#pragma once

#if defined(__clang__)
#define VARDEK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VARDEK_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (Mutex below).
#define CAPABILITY(x) VARDEK_THREAD_ATTRIBUTE(capability(x))
// A type whose object holds a lock for its lifetime (MutexLock below).
#define SCOPED_CAPABILITY VARDEK_THREAD_ATTRIBUTE(scoped_lockable)
// The member may be read or written only with the lock held.
#define GUARDED_BY(x) VARDEK_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer member points to may be used only with the lock held.
#define PT_GUARDED_BY(x) VARDEK_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The caller must hold the lock.
#define REQUIRES(...) VARDEK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) VARDEK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) VARDEK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function gives up a lock the caller held.
#define RELEASE(...) VARDEK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The same three for a lock shared among readers (SharedMutex below).
#define REQUIRES_SHARED(...) VARDEK_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VARDEK_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VARDEK_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VARDEK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) VARDEK_THREAD_ATTRIBUTE(lock_returned(x))
// The analysis skips this function; say in a comment why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS VARDEK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
