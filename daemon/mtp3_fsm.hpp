// State tables of the MTP3 management procedures.
//
// Each procedure keeps one fixed static table of rows (state, cause,
// handler), grouped by state and headed by the Q.704 clause (Q.707 for the
// link test) that describes the state, so that the table reads like the
// procedure's state transition diagram.
// Dispatch finds the row of (state, cause); a state's row with FSM_ANY_CAUSE
// takes every cause the state has no row for ("any other cause"); a state
// with no row at all is outside the procedure's range and the procedure
// reports it as fatal.  Handlers do the transition's work and then enter the
// next state through the procedure's own enter helper, so the state word is
// always written after the transition's calls (the procedures re-enter one
// another synchronously, and the order of their log lines depends on it).
#pragma once

#include <array>
#include <climits>
#include <cstddef>

// The cause of a state's "any other cause" row.
constexpr int FSM_ANY_CAUSE = INT_MIN;

template <typename Handler>
struct fsm_row {
    int state;
    int cause;
    Handler handler;
};

// The row for (state, cause): the exact row, else the state's FSM_ANY_CAUSE
// row; nullptr when the table has no row for the state.
template <typename Handler, std::size_t N>
constexpr const fsm_row<Handler>* fsm_find(const std::array<fsm_row<Handler>, N>& table, int state, int cause) {
    const fsm_row<Handler>* other = nullptr;
    for (const fsm_row<Handler>& r : table) {
        if (r.state != state) continue;
        if (r.cause == cause) return &r;
        if (r.cause == FSM_ANY_CAUSE && other == nullptr) other = &r;
    }
    return other;
}

// Checks made on every table when it is compiled: no (state, cause) pair has
// two rows, and every state of the table has its "any other cause" row, so
// that a cause a state does not take is always handled by that state.
template <typename Handler, std::size_t N>
constexpr bool fsm_rows_unique(const std::array<fsm_row<Handler>, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (table[i].state == table[j].state && table[i].cause == table[j].cause) return false;
    return true;
}

template <typename Handler, std::size_t N>
constexpr bool fsm_every_state_has_other(const std::array<fsm_row<Handler>, N>& table) {
    for (const fsm_row<Handler>& r : table) {
        bool found = false;
        for (const fsm_row<Handler>& o : table) found = found || (o.state == r.state && o.cause == FSM_ANY_CAUSE);
        if (!found) return false;
    }
    return true;
}

template <typename Handler, std::size_t N>
constexpr bool fsm_rows_sound(const std::array<fsm_row<Handler>, N>& table) {
    for (const fsm_row<Handler>& r : table)
        if (r.handler == nullptr) return false;
    return fsm_rows_unique(table);
}

// The table of a procedure whose states each log, or otherwise handle, the
// causes they do not take.
template <typename Handler, std::size_t N>
constexpr bool fsm_table_sound(const std::array<fsm_row<Handler>, N>& table) {
    return fsm_rows_sound(table) && fsm_every_state_has_other(table);
}
