// Driving the stack worker by hand: tests (and tools that own their loop) start the stack
// without its thread and run one tick at a time, usually together with a virtual clock
// (SipSetClock in main/sipclock.h).
#pragma once

#include "main/sipapi.h"

struct SipCmdPayload;

// Like SipProtocolStart, but no worker thread is created.
int SipProtocolStartManual();
// One pass of the worker without waiting: every deferred and queued command, everything every
// socket holds, then the timer work of every instance (transports, calls, termination).
// Returns false once the worker would end.
bool SipProcessTick();
// What the worker does when its loop ends: closes the queue, frees everything, zeroes the state.
void SipProcessFinish();

// Internal: the worker's handling of one queue message, and the payload record it carries.
void SipWorkerDispatch(const SipQueueMessage& m);
SipCmdPayload* SipWorkerPayload(const SipQueueMessage& m);
