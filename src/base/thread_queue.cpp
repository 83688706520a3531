// Blocking FIFO of pointers with a frozen flag. The queue owns its entries;
// the data belongs to whoever pops it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "thread_info.h"

// The mutex guards items and frozen, and cond is signalled by push and freeze. After a freeze,
// pushes are refused, while items already queued can still be popped.
struct thread_queue {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<void *> items;
    bool frozen = false;
};

thread_info *thread_table;
int workio_thread_index;
int stratum_thread_index = -1;

thread_queue *thread_queue_new()
{
    return new (std::nothrow) thread_queue;
}

void thread_queue_free(thread_queue *q)
{
    delete q;
}

// Returns false when the queue is frozen or the deque cannot grow; the caller then still owns
// data. The bad_alloc path returns without notifying.
bool thread_queue_push(thread_queue *q, void *data)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (!q->frozen) {
            try {
                q->items.push_back(data);
                queued = true;
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
    }
    // The notify runs after the lock is released, so the woken popper does not block on it at
    // once.
    q->cond.notify_one();
    return queued;
}

// Items queued before a freeze are still handed out. nullptr comes back only once the queue is
// frozen and empty, unless a null pointer was pushed.
void *thread_queue_pop(thread_queue *q)
{
    std::unique_lock<std::mutex> guard(q->lock);
    q->cond.wait(guard, [q] { return !q->items.empty() || q->frozen; });
    if (q->items.empty())
        return nullptr;
    void *data = q->items.front();
    q->items.pop_front();
    return data;
}

// Returns false on timeout and leaves *data untouched. Returns true with *data null when the queue
// is frozen and empty.
bool thread_queue_pop_for(thread_queue *q, int timeout_ms, void **data)
{
    std::unique_lock<std::mutex> guard(q->lock);
    if (!q->cond.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [q] { return !q->items.empty() || q->frozen; }))
        return false;
    *data = nullptr;
    if (!q->items.empty()) {
        *data = q->items.front();
        q->items.pop_front();
    }
    return true;
}

void thread_queue_freeze(thread_queue *q)
{
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->frozen = true;
    }
    q->cond.notify_all();
}

// The attributes are destroyed right after creation. Returns pthread_create's error code, which is
// 0 on success.
int start_thread(thread_info *thr, thread_start_fn fn)
{
    pthread_attr_init(&thr->attr);
    int rc = pthread_create(&thr->thread, &thr->attr, fn, thr);
    pthread_attr_destroy(&thr->attr);
    return rc;
}
