// Layout of the XELIS miner work.
#include "work.h"

#include <cstring>

// Writes bytes 0–111: header hash, timestamp, eight zeroed bytes, extranonce, then pubkey.
void work_build_miner_work(work *w)
{
    memcpy(w->miner_work, w->xelis_header_hash, 32);
    memcpy(w->miner_work + 32, w->xelis_timestamp, 8);
    memset(w->miner_work + 40, 0, 8);
    memcpy(w->miner_work + 48, w->xelis_extranonce, 32);
    memcpy(w->miner_work + 80, w->xelis_pubkey, 32);
    w->miner_work_len = miner_work_bytes;
    w->nonce_offset = miner_work_nonce_offset;
}
