/* The exception-frame primitives that widl's proxy/stub code includes under this name when it is
 * compiled without compiler exception handling (GCC has no __try). Our own small implementation:
 *
 * An RpcTryExcept/RpcTryFinally block registers a frame record on the thread's frame list (the
 * TIB's ExceptionList) and saves a jump buffer. When the RPC runtime raises an exception inside
 * the block (a dead server, a cut connection, bad data), the system's dispatcher calls the frame's
 * handler, which evaluates the block's filter; to run the handler block it unwinds every frame
 * above its own (their finally blocks run) and jumps back into the function.
 *
 * On i686 the frame list is the processor's own exception mechanism. On x86_64 Windows dispatches
 * by unwind tables and ignores the list; Wine's dispatcher walks it as well (Wine's own DLLs built
 * with GCC rely on that), which is what this library is built and run on. */
#ifndef VANTOR_PROXY_EXCEPTION_FRAMES_H
#define VANTOR_PROXY_EXCEPTION_FRAMES_H

#include <windows.h>

#ifndef EH_NONCONTINUABLE
#define EH_NONCONTINUABLE 0x01
#endif
#ifndef EH_UNWINDING
#define EH_UNWINDING 0x02
#endif
#ifndef EH_EXIT_UNWIND
#define EH_EXIT_UNWIND 0x04
#endif
#ifndef EH_NESTED_CALL
#define EH_NESTED_CALL 0x10
#endif

/* GCC's own non-local jump: saves the frame and stack pointers and the resume address; the
 * function that holds it saves every call-preserved register, so nothing is lost on the jump. */
typedef struct { void *buf[5]; } __wine_jmp_buf;

#define __wine_setjmpex(jmp, frame) __builtin_setjmp((jmp)->buf)
#define __wine_longjmp(jmp, value) __builtin_longjmp((jmp)->buf, 1)

static inline NT_TIB *__vantor_tib(void) { return (NT_TIB *)NtCurrentTeb(); }

static inline EXCEPTION_REGISTRATION_RECORD *__wine_get_frame(void)
{
    return (EXCEPTION_REGISTRATION_RECORD *)__vantor_tib()->ExceptionList;
}

static inline EXCEPTION_REGISTRATION_RECORD *__wine_push_frame(EXCEPTION_REGISTRATION_RECORD *frame)
{
    NT_TIB *tib = __vantor_tib();
    frame->Next = (EXCEPTION_REGISTRATION_RECORD *)tib->ExceptionList;
    tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD *)frame;
    return frame->Next;
}

static inline EXCEPTION_REGISTRATION_RECORD *__wine_pop_frame(EXCEPTION_REGISTRATION_RECORD *frame)
{
    __vantor_tib()->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD *)frame->Next;
    return frame->Next;
}

/* Unwinds every frame registered above this one (their handlers see EH_UNWINDING and run their
 * finally blocks), then continues at target, which jumps back into the guarded function. */
static inline void __wine_rtl_unwind(EXCEPTION_REGISTRATION_RECORD *frame, EXCEPTION_RECORD *record,
                                     void (*target)(void))
{
    RtlUnwind(frame, (void *)target, record, 0);
    for (;;) target();
}

#endif
