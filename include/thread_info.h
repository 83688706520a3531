// Thread table and thread queues. main allocates thread_table (n + 10 entries)
// and creates each queue just before its thread starts.
#pragma once
#include <pthread.h>

#include <memory>

struct thread_queue;

struct thread_info {
    int id;                 // own index in thread_table
    pthread_t thread;
    pthread_attr_t attr;
    thread_queue *queue;    // nullptr in entries no thread uses
};

extern thread_info *thread_table;
extern int workio_thread_index;     // n
extern int stratum_thread_index;    // n + 2, -1 until set

// Blocking FIFO of pointers. One consumer (the owner), any producers.
thread_queue *thread_queue_new();
// Frees a queue no thread uses any more. Entries still in it are not freed:
// their type is the consumer's, who drains the queue first.
void thread_queue_free(thread_queue *q);
struct thread_queue_deleter {
    void operator()(thread_queue *q) const { thread_queue_free(q); }
};
// Owns a queue (one that outlives no thread using it). The table's queues are
// not owned: their threads run until the process ends.
using unique_thread_queue = std::unique_ptr<thread_queue, thread_queue_deleter>;
[[nodiscard]] bool thread_queue_push(thread_queue *q, void *data);   // false when frozen
void *thread_queue_pop(thread_queue *q);                              // nullptr: frozen and empty
// Like thread_queue_pop, waiting at most timeout_ms: false when nothing came.
bool thread_queue_pop_for(thread_queue *q, int timeout_ms, void **data);
void thread_queue_freeze(thread_queue *q);

using thread_start_fn = void *(*)(void *);
int start_thread(thread_info *thr, thread_start_fn fn);   // 0 or an errno value
