// Every caller calls a network table's operations without testing them: a
// table that leaves one unset crashes the run that reaches it, perhaps only
// in a dev-fee window or at the orderly stop.
#include <gtest/gtest.h>

#include "network_ops.h"

TEST(network_ops, every_table_sets_every_operation)
{
    for (const network_ops *ops : {&hoohash_pool_ops, &xelis_pool_ops, &xelis_solo_ops}) {
        ASSERT_NE(ops->name, nullptr);
        const struct { const char *what; bool set; } ops_set[] = {
            {"subscribe_request", ops->subscribe_request != nullptr},
            {"authorize_request", ops->authorize_request != nullptr},
            {"build_work", ops->build_work != nullptr},
            {"has_job", ops->has_job != nullptr},
            {"work_is_job", ops->work_is_job != nullptr},
            {"fast_line", ops->fast_line != nullptr},
            {"notify", ops->notify != nullptr},
            {"set_difficulty", ops->set_difficulty != nullptr},
            {"set_extranonce_text", ops->set_extranonce_text != nullptr},
            {"submit", ops->submit != nullptr},
            {"share_job_id", ops->share_job_id != nullptr},
            {"share_connection_gone", ops->share_connection_gone != nullptr},
            {"after_share", ops->after_share != nullptr},
            {"job_step", ops->job_step != nullptr},
            {"take_work", ops->take_work != nullptr},
            {"hash_pass", ops->hash_pass != nullptr},
            {"use_benchmark_work", ops->use_benchmark_work != nullptr},
            {"window_pauses_scaling", ops->window_pauses_scaling != nullptr},
            {"after_seturl", ops->after_seturl != nullptr},
            {"stop", ops->stop != nullptr},
        };
        for (const auto &op : ops_set)
            EXPECT_TRUE(op.set) << ops->name << ": " << op.what;
    }
}
