#pragma once

namespace zarbo {

/// Whether audio threads may run real-time in this process at all. Not
/// under a sanitizer runtime, built in or preloaded: its spin locks wait with
/// sched_yield, which never hands the core to a lower priority, so a
/// real-time thread that waits for an ordinary holder spins until the
/// kernel throttles it.
bool realtime_audio_supported();

/// Lets audio threads started from now on ask for real-time scheduling (the
/// first choice below), or not. Off until a server whose `realtime_audio`
/// setting is on starts: the scheduling class of a host process's threads
/// is its owner's choice, and the launcher makes it.
void allow_realtime_audio_threads(bool allowed);

/// Gives the calling audio thread (capture, analysis, playback) the core as
/// soon as it wakes. An analyzer's period is its pause plus the analysis, so
/// each millisecond it waits for a core that serves thousands of viewers is
/// lost cadence. In order of preference, as far as allowed above and as far
/// as the process may:
/// - real-time round-robin at a low priority (as root, or under a raised
///   RLIMIT_RTPRIO such as the service unit's): the thread runs the moment
///   its pause ends and is never preempted by the network;
/// - otherwise nice -10 (as root, or under a raised RLIMIT_NICE);
/// - and, on kernels that take it, a short time slice, which lets the
///   thread preempt others when it wakes without claiming a larger share.
/// Where none is allowed, the thread keeps the process's priority. True when
/// the thread became a real-time one.
bool raise_audio_thread_priority();

/// Turns a real-time audio thread back into an ordinary one at the best
/// priority it may have (the second and third choices above). For a thread
/// whose runs turn out too long to hold the core without pause: while it
/// runs, a real-time thread holds up every viewer on that core.
void lower_audio_thread_priority();

}  // namespace zarbo
