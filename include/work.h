// The unit of mining work, copied by value between threads (plain copy and
// assignment: the one text it owns is a std::string). A copy allocates, so a
// copy of a shared record is taken under its lock but never across I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum work_type : int { USER = 0, DEVFEE = 1 };

constexpr size_t miner_work_bytes = 112;
constexpr size_t miner_work_nonce_offset = 40;

struct work {
    char hoo_job_id[33]{};
    char hoo_extranonce[33]{};
    uint8_t hoo_target[32]{};        // big-endian
    uint8_t hoo_header[256]{};       // bytes 0-31 seed the matrix, 32-39 timestamp
    uint8_t pow_hash[32]{};
    size_t hoo_header_len = 0;
    uint64_t hoo_start_nonce = 0;    // where the job's nonce range begins
    char worker[128]{};

    uint32_t data[48]{};             // generic header words; word 19: the miner's start nonce
    uint32_t target[8]{};            // word 7 most significant
    double targetdiff = 0;
    double shareratio = 0;
    double sharediff = 0;
    uint64_t nonce = 0;              // the found nonce a share carries (XELIS: 32 bits of it)
    int32_t height = 0;

    std::string job_id;              // pool job id, or the solo block template; empty: none

    uint8_t xelis_header_hash[32]{};
    uint8_t xelis_timestamp[8]{};
    uint8_t xelis_extranonce[32]{};
    uint8_t xelis_pubkey[32]{};
    uint8_t miner_work[miner_work_bytes]{};
    size_t miner_work_len = 0;
    size_t nonce_offset = 0;
    uint64_t session = 0;            // the connection the job came on (stratum_ctx::session); 0: none
    int type = USER;                 // work_type: the pool connection a share of it goes to
};

// Empty the whole record.
inline void work_clear(work *w)
{
    *w = work{};
}
// Assemble miner_work from the four XELIS fields (nonce bytes zero).
void work_build_miner_work(work *w);
