// The pieces of a solo run's network table that belong to the node client:
// work is built only once the node's subscription stands, and a block found
// for the user goes to the node (a dev-fee share, found in a dev-fee window,
// goes to the dev-fee pool like any pool share).
#include "log.h"
#include "options.h"
#include "pool_dialect.h"
#include "workio.h"
#include "xelis_node.h"

bool xelis_solo_subscribed(const stratum_ctx *)
{
    if (xelis_ws_subscribed())
        return true;
    if (opt_debug)
        log_message(LOG_DEBUG, "XELIS WS: waiting for subscription to complete");
    return false;
}

submit_result xelis_solo_submit(work *w, bool retry)
{
    if (w->type == DEVFEE)
        return xelis_solo_devfee_submit(w, retry);
    return xelis_ws_submit_block(w);
}

// A dev-fee share goes with its pool connection. A block waits while its node
// is away (restarting, the node may still take it when it is back), and goes
// once seturl has moved the client to another node.
bool solo_share_connection_gone(const work *w)
{
    if (w->type == DEVFEE)
        return pool_share_connection_gone(w);
    return xelis_ws_block_node_left(w);
}
