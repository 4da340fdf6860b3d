// The state-table lookup shared by the management procedures: the exact row
// of (state, cause) wins over the state's "any other cause" row wherever the
// rows stand, a state without rows is reported as outside the table, and the
// compile-time checks the procedure tables rely on do catch a duplicate row
// and a state without its "any other cause" row.
#include <gtest/gtest.h>

#include <array>

#include "daemon/mtp3_fsm.hpp"

namespace {

using handler = int (*)();
int h_a() { return 1; }
int h_b() { return 2; }
int h_other0() { return 3; }
int h_other1() { return 4; }

using row = fsm_row<handler>;
constexpr int S0 = 0, S1 = 1, S_ABSENT = 2;
constexpr int C_A = 10, C_B = 11, C_NONE = 12;

// The "any other cause" row of S1 stands before its exact row.
constexpr std::array TABLE{
    row{S0, C_A, h_a},
    row{S0, FSM_ANY_CAUSE, h_other0},
    row{S1, FSM_ANY_CAUSE, h_other1},
    row{S1, C_B, h_b},
};
static_assert(fsm_table_sound(TABLE));

int run(int state, int cause) {
    const row* r = fsm_find(TABLE, state, cause);
    return r == nullptr ? 0 : r->handler();
}

TEST(Fsm, FindsTheRowOfStateAndCause) {
    struct lookup {
        int state, cause, want;
    };
    for (const lookup& l : {lookup{S0, C_A, 1}, lookup{S0, C_B, 3}, lookup{S0, C_NONE, 3}, lookup{S1, C_B, 2},
                            lookup{S1, C_A, 4}, lookup{S1, FSM_ANY_CAUSE, 4}, lookup{S_ABSENT, C_A, 0},
                            lookup{-1, C_A, 0}}) {
        SCOPED_TRACE(std::to_string(l.state) + "/" + std::to_string(l.cause));
        EXPECT_EQ(run(l.state, l.cause), l.want);
    }
}

TEST(Fsm, TableChecksCatchDuplicateAndMissingRows) {
    constexpr std::array dup{row{S0, C_A, h_a}, row{S0, FSM_ANY_CAUSE, h_other0}, row{S0, C_A, h_b}};
    EXPECT_FALSE(fsm_rows_unique(dup));
    EXPECT_FALSE(fsm_table_sound(dup));
    constexpr std::array no_other{row{S0, C_A, h_a}, row{S0, FSM_ANY_CAUSE, h_other0}, row{S1, C_B, h_b}};
    EXPECT_TRUE(fsm_rows_unique(no_other));
    EXPECT_FALSE(fsm_every_state_has_other(no_other));
    EXPECT_FALSE(fsm_table_sound(no_other));
    constexpr std::array no_handler{row{S0, FSM_ANY_CAUSE, nullptr}};
    EXPECT_FALSE(fsm_rows_sound(no_handler));
    EXPECT_TRUE(fsm_table_sound(TABLE));
}

}  // namespace
