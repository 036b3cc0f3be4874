// The worker's own functions, and driving it by hand: tests (and tools that own their loop)
// start the stack without its thread and run one pass at a time, usually together with a
// virtual clock (SipSetClock in misc/clock/sipclock.h). The worker-side functions (dispatch,
// instance start, drain, task, destruction) run on the worker thread, or on the thread that
// drives a manual stack, under g_sip.lock; SipWorkerPassCount may be read from any thread.
#pragma once

#include <functional>

#include "core/stack_state.h"

// Like SipProtocolStart, but no worker thread is created.
int SipProtocolStartManual();
// One pass of the worker without waiting: every deferred and queued command, everything every
// socket holds, then the timer work of every instance (transports, calls, termination).
// Returns false once the worker would end.
bool SipProcessTick();
// Passes the worker thread has run (one per wake-up), for tests of its sleep.
uint64_t SipWorkerPassCount();
// What the worker does when its loop ends: closes the queue, frees everything, zeroes the state.
void SipProcessFinish();

// Internal: the worker's handling of one queue message.
void SipWorkerDispatch(const SipQueueMessage& m);
// Starts an instance on the worker: its transports, then its place among the running instances.
int SipInstanceStartWorker(SipInstance* inst);
// Datagrams (or accepted connections) one transport hands over per wake of the worker, so that
// a flood on one socket cannot hold back the commands, the timers and the other sockets.
inline constexpr int kSipDrainBudget = 64;
// Drains the transports whose socket `ready` names (every transport when it is empty).
void SipInstDrainTransports(SipInstance* inst, const std::function<bool(int)>& ready);
// The timer work of an instance: every transport, every call's retransmissions, time-outs and
// state, and the winding down; non-zero when the instance has finished.
int SipInstTask(SipInstance* inst);
void SipInstRemoveTransport(SipInstance* inst, Transport* t);
// Destructs every call of the instance and frees it.
void SipInstDestruct(SipInstance* inst);
