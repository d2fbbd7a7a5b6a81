#pragma once
// Handing work to the main thread's event loop.
#include <functional>

// Queues fn to run on the main thread's event loop and returns at once. Calls posted from
// one thread run in the order they were posted. Needs a QCoreApplication; fn runs only
// while its event loop is processing events.
void qkPostToMain(std::function<void()> fn);

// YES on the thread that created the QCoreApplication.
bool qkIsMainThread();
