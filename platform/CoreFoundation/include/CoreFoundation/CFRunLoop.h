// One run loop per thread. Sources, timers and observers are added for a
// mode and fire only while their loop runs in that mode (kCFRunLoopCommonModes adds them
// for every mode). A source's perform callback and a timer's callout run on
// the thread that runs the loop.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

CF_EXTERN_C_BEGIN

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef unsigned long CFOptionFlags;

CF_EXPORT extern const CFStringRef kCFRunLoopDefaultMode;
CF_EXPORT extern const CFStringRef kCFRunLoopCommonModes;

typedef SInt32 CFRunLoopRunResult;
enum {
    kCFRunLoopRunFinished = 1,  // the mode has no sources or timers
    kCFRunLoopRunStopped = 2,  // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,  // returnAfterSourceHandled was set
};

CF_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);
CF_EXPORT CFRunLoopRef CFRunLoopGetMain(void);

// Runs the current thread's loop in the default mode until it is stopped or
// has nothing left to wait for.
CF_EXPORT void CFRunLoopRun(void);
CF_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                                Boolean returnAfterSourceHandled);
// Makes the innermost run of the loop return; callable from any thread. A
// stop that comes while the loop is not running makes its next run return
// at once, so a stop racing the start of a run is never lost.
CF_EXPORT void CFRunLoopStop(CFRunLoopRef loop);
CF_EXPORT void CFRunLoopWakeUp(CFRunLoopRef loop);

// ---- Sources ------------------------------------------------------------------

typedef struct {
    CFIndex version;  // 0
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef loop, CFStringRef mode);
    void (*cancel)(void* info, CFRunLoopRef loop, CFStringRef mode);
    void (*perform)(void* info);
} CFRunLoopSourceContext;

// A source that fires after CFRunLoopSourceSignal (and a wake-up of its loop).
CF_EXPORT CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef alloc, CFIndex order,
                                                   CFRunLoopSourceContext* context);
CF_EXPORT void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// An invalidated source is removed from every loop and never fires again.
CF_EXPORT void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
CF_EXPORT Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

CF_EXPORT void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
CF_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
CF_EXPORT Boolean CFRunLoopContainsSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);

// Stand-in extension: a source that fires whenever the descriptor is
// readable (level-triggered: the callback must read what woke it). The
// descriptor stays the caller's; it is not closed with the source.
typedef void (*CFRunLoopDescriptorCallBack)(int descriptor, void* info);
CF_EXPORT CFRunLoopSourceRef CFRunLoopSourceCreateWithDescriptor(CFAllocatorRef alloc, int descriptor,
                                                                 CFRunLoopDescriptorCallBack callback, void* info);

// ---- Timers -------------------------------------------------------------------

typedef struct {
    CFIndex version;  // 0
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// fireDate is on the CFAbsoluteTimeGetCurrent clock; an interval of 0 fires once.
CF_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef alloc, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                                 CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                                 CFRunLoopTimerContext* context);
CF_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
CF_EXPORT Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
CF_EXPORT void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFStringRef mode);
CF_EXPORT void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFStringRef mode);

// ---- Observers ----------------------------------------------------------------
// An observer is told of the loop's activities in the modes it was added
// for: a run's entry and exit, and the moment before each poll of the
// loop's descriptors, which is where the loop waits when nothing is ready.

typedef struct __CFRunLoopObserver* CFRunLoopObserverRef;
typedef CFOptionFlags CFRunLoopActivity;
enum {
    kCFRunLoopEntry = 1UL << 0,
    kCFRunLoopBeforeWaiting = 1UL << 5,
    kCFRunLoopExit = 1UL << 7,
    kCFRunLoopAllActivities = 0x0FFFFFFFUL,
};

// The same as a timer's.
typedef CFRunLoopTimerContext CFRunLoopObserverContext;

typedef void (*CFRunLoopObserverCallBack)(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);

// A non-repeating observer is invalidated once it has been called.
CF_EXPORT CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef alloc, CFOptionFlags activities, Boolean repeats,
                                                       CFIndex order, CFRunLoopObserverCallBack callout,
                                                       CFRunLoopObserverContext* context);
CF_EXPORT void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer);
CF_EXPORT Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer);
CF_EXPORT void CFRunLoopAddObserver(CFRunLoopRef loop, CFRunLoopObserverRef observer, CFStringRef mode);
CF_EXPORT void CFRunLoopRemoveObserver(CFRunLoopRef loop, CFRunLoopObserverRef observer, CFStringRef mode);

// ---- Driving a loop from another event loop (stand-in extension) --------------
// A thread whose events belong to another loop (JUCE's message loop) watches
// this descriptor; when it is readable, or when its timeout has passed, it
// calls CFRunLoopPerformPending, which runs whatever is ready in the mode
// and returns without blocking. The descriptor watches the descriptor
// sources of every mode: a loop driven this way keeps its sources in the
// mode it performs (or in kCFRunLoopCommonModes), or it would keep waking.
CF_EXPORT int CFRunLoopGetWakeDescriptor(CFRunLoopRef loop);
CF_EXPORT void CFRunLoopPerformPending(CFRunLoopRef loop, CFStringRef mode);

CF_EXTERN_C_END
