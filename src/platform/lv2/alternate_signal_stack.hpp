// Room for the crash report's handler on the threads that run hosted code.
#pragma once

namespace quillora {

/// Gives the calling thread an alternate signal stack, taken from a fixed pool, unless it has one
/// already (the main thread's comes with the crash report; sanitizers give theirs to every thread).
/// Without it a stack overflow in plug-in code kills the process silently: the kernel cannot push
/// the fault handler's frame on the exhausted stack. The work is done once per thread, without
/// allocating or locking (a few system calls the first time), so the audio thread may call it in
/// its callback. A slot whose thread has ended is taken again. With every slot in use the thread
/// goes without one. Any thread.
void useAlternateSignalStackOnThisThread() noexcept;

}  // namespace quillora
