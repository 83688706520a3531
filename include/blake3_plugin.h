/* BLAKE3 through a plug-in: one shared object per CPU build in lib/ beside the
 * executable (lib/ulmo_b3_<build>.so), bound once at the first BLAKE3 use of
 * the process. Every BLAKE3 hash of the miner goes through this table.
 * The table layout is shared with the plug-ins, so this header is also C. */
#ifndef TARVIC_BLAKE3_PLUGIN_H
#define TARVIC_BLAKE3_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

/* The plug-in's hasher object, opaque here: callers reserve 1,912 bytes,
 * 8-byte aligned, on their own stack. One thread per hasher. */
typedef struct blake3_hasher_state {
    uint64_t words[239];
} blake3_hasher_state;

/* Slot order is the plug-in ABI (8-byte code pointers). The miner calls slots
 * 1, 5, 6, 9 and 10; the others follow the BLAKE3 C API and must exist. */
typedef struct blake3_plugin_api {
    const char *(*version)(void);                                                       /* 0 */
    void (*hasher_init)(blake3_hasher_state *h);                                         /* 1 */
    void (*hasher_init_keyed)(blake3_hasher_state *h, const uint8_t key[32]);            /* 2 */
    void (*hasher_init_derive_key)(blake3_hasher_state *h, const char *context);         /* 3 */
    void (*hasher_init_derive_key_raw)(blake3_hasher_state *h, const void *context,
                                       size_t context_len);                              /* 4 */
    void (*hasher_update)(blake3_hasher_state *h, const void *data, size_t len);         /* 5 */
    void (*hasher_finalize)(const blake3_hasher_state *h, uint8_t *out, size_t out_len); /* 6 */
    void (*hasher_finalize_seek)(const blake3_hasher_state *h, uint64_t seek, uint8_t *out,
                                 size_t out_len);                                        /* 7 */
    void (*hasher_reset)(blake3_hasher_state *h);                                        /* 8 */
    /* One compression; the new chaining value replaces cv. */
    void (*compress_in_place)(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                              uint64_t counter, uint8_t flags);                          /* 9 */
    /* One compression; the full 16-word output block (little-endian) to out, cv kept. */
    void (*compress_xof)(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                         uint64_t counter, uint8_t flags, uint8_t out[64]);              /* 10 */
} blake3_plugin_api;

/* The one symbol a plug-in exports; NULL means the plug-in refuses this CPU. */
typedef const blake3_plugin_api *(*blake3_plugin_entry_fn)(void);
#define BLAKE3_PLUGIN_ENTRY "ulmo_blake3_api_v1"

/* The CPUID and XCR0 words a plug-in judges the CPU by. A plug-in reads the
 * real ones in its entry; tests ask a plug-in about made-up words through its
 * second export, BLAKE3_PLUGIN_FITS, which the loader never calls. */
typedef struct blake3_plugin_cpu {
    uint32_t leaf1_ecx;              /* CPUID 1 */
    uint32_t leaf7_ebx, leaf7_ecx;   /* CPUID 7, sub-leaf 0 */
    uint32_t leaf7_1_eax;            /* CPUID 7, sub-leaf 1 */
    uint32_t ext1_ecx;               /* CPUID 0x80000001 */
    uint64_t xcr0;                   /* XGETBV 0; 0 without OSXSAVE */
} blake3_plugin_cpu;
/* Nonzero when the plug-in's build can run on that CPU. */
typedef int (*blake3_plugin_fits_fn)(const blake3_plugin_cpu *cpu);
#define BLAKE3_PLUGIN_FITS "ulmo_blake3_cpu_fits"

/* BLAKE3 domain-separation flags for compress_in_place / compress_xof. */
enum {
    BLAKE3_FLAG_CHUNK_START = 1,
    BLAKE3_FLAG_CHUNK_END = 2,
    BLAKE3_FLAG_PARENT = 4,
    BLAKE3_FLAG_ROOT = 8,
    BLAKE3_FLAG_KEYED_HASH = 16,
    BLAKE3_FLAG_DERIVE_KEY_CONTEXT = 32,
    BLAKE3_FLAG_DERIVE_KEY_MATERIAL = 64,
};

#ifdef __cplusplus
#include <pthread.h>

/* Loader state, zero until the first BLAKE3 use. After
 * pthread_once(&blake3_plugin_once, blake3_plugin_load) has returned,
 * blake3_plugin_table is set and never changes again: read it without a lock. */
extern pthread_once_t blake3_plugin_once;
extern const blake3_plugin_api *blake3_plugin_table;
extern void *blake3_plugin_handle;   /* dlopen handle, kept open for the life of the process */

/* Chooses, opens and binds a plug-in, falling back to the generic one; logs
 * and aborts the process when none can be bound. Run it only via pthread_once. */
void blake3_plugin_load();
/* 0: the plug-in at path is bound; -1: logged, nothing bound. */
int blake3_plugin_open(const char *path);
/* The build name the loader picks: xelisv3_build_name when set, else by CPUID
 * (through the platform seam): the CPU class's build, stepped down to one whose
 * instruction sets the CPU offers. */
const char *blake3_plugin_build_name();

/* Loading wrappers: the once-only bind, then table slot 1, 5 or 6. */
void blake3_plugin_hasher_init(blake3_hasher_state *h);
void blake3_plugin_hasher_update(blake3_hasher_state *h, const void *data, size_t len);
void blake3_plugin_hasher_finalize(const blake3_hasher_state *h, uint8_t *out, size_t out_len);

/* Direct table use (XelisV3): binds once, then returns the table. Out of
 * line on purpose: hash cores compiled per CPU build must not emit their own
 * copies of shared inline code. */
const blake3_plugin_api *blake3_plugin();
#endif

#endif
