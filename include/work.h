// The unit of mining work, copied by value between threads. Four fields own
// heap memory (txs, workid, job_id, xnonce2): work_copy duplicates them,
// work_release frees them.
#pragma once
#include <cstddef>
#include <cstdint>

enum work_type : int { USER = 0, DEVFEE = 1 };

constexpr size_t miner_work_bytes = 112;
constexpr size_t miner_work_nonce_offset = 40;

struct work {
    char hoo_job_id[33];
    char hoo_extranonce[33];
    uint8_t hoo_target[32];          // big-endian
    uint8_t hoo_target_le[32];
    uint8_t hoo_header[256];         // bytes 0-31 seed the matrix, 32-39 timestamp
    uint8_t pow_hash[32];
    size_t hoo_header_len;
    uint64_t hoo_start_nonce;
    char worker[128];

    uint32_t data[48];               // generic header words; XELIS found nonce in word 10
    uint32_t target[8];              // word 7 most significant
    double targetdiff;
    double shareratio;
    double sharediff;
    uint64_t hoo_nonce;
    int32_t height;

    char *txs;                       // owned
    char *workid;                    // owned
    char *job_id;                    // owned
    size_t xnonce2_size;
    unsigned char *xnonce2;          // owned, xnonce2_size bytes

    uint8_t xelis_header_hash[32];
    uint8_t xelis_timestamp[8];
    uint8_t xelis_extranonce[32];
    uint8_t xelis_pubkey[32];
    uint8_t miner_work[miner_work_bytes];
    size_t miner_work_len;
    size_t nonce_offset;
    uint64_t xelis_nonce;
    uint64_t session;                // the connection the job came on (stratum_ctx::session); 0: none
    int type;                        // work_type: the pool connection a share of it goes to
};

// Release dst, copy every field of src, duplicate the owned fields.
void work_copy(work *dst, const work *src);
// Free the owned fields and leave them empty.
void work_release(work *w);
// Release and zero the whole record.
void work_clear(work *w);
// Assemble miner_work from the four XELIS fields (nonce bytes zero).
void work_build_miner_work(work *w);
