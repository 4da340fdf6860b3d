// Message buffer pool: LIFO order, exhaustion, double free and foreign
// pointers, the corrupted free list, and the audit of buffers in use.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon/mtp3_balloc.hpp"
#include "tests/test_support.hpp"

namespace {
std::string addr(const void* p) { return std::to_string(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p))); }

const std::string ADIOS = "F:mtp3_balloc:mtp3_bfree:adios:4294967295";
}  // namespace

using BallocTest = VelarnTest;

TEST_F(BallocTest, AllocatesInArrayOrderAndReturnsLastFreedFirst) {
    msu_bfr* base = mtp3_bpool_base();
    msu_bfr* a = mtp3_balloc();
    msu_bfr* b = mtp3_balloc();
    msu_bfr* c = mtp3_balloc();
    EXPECT_EQ(a, base + 0);
    EXPECT_EQ(b, base + 1);
    EXPECT_EQ(c, base + 2);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE - 3);

    mtp3_bfree(a, 1);
    mtp3_bfree(c, 2);
    EXPECT_EQ(mtp3_balloc(), c);  // last in, first out
    EXPECT_EQ(mtp3_balloc(), a);
    EXPECT_EQ(mtp3_balloc(), base + 3);  // then the untouched rest in array order
    for (msu_bfr* p : {a, b, c, base + 3}) mtp3_bfree(p, 3);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
}

TEST_F(BallocTest, AllocationMarksBufferAndKeepsMessageArea) {
    msu_bfr* b = mtp3_balloc();
    EXPECT_EQ(b->in_use, -1);
    std::memset(b->data, 0xA5, sizeof b->data);
    b->length = 42;
    b->xlink_block = 7;
    mtp3_bfree(b, 1);
    EXPECT_EQ(b->in_use, 0);
    msu_bfr* again = mtp3_balloc();
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->in_use, -1);
    EXPECT_EQ(again->xlink_block, 0);
    EXPECT_EQ(again->length, 42);  // not cleared: builders set what they need
    EXPECT_EQ(again->data[0], 0xA5);
    EXPECT_EQ(again->data[299], 0xA5);
    mtp3_bfree(again, 1);
}

TEST_F(BallocTest, ExhaustionEndsTheProcessAfterTheLastBuffer) {
    msu_bfr* base = mtp3_bpool_base();
    for (std::size_t i = 0; i + 1 < MSU_POOL_SIZE; ++i) mtp3_balloc();
    EXPECT_EQ(mtp3_bfree_count(), 1u);
    EXPECT_EQ(mtp3_balloc(), base + MSU_POOL_SIZE - 1);  // the 190,464th still succeeds
    EXPECT_EQ(mtp3_bfree_count(), 0u);
    EXPECT_EQ(expect_fatal([] { mtp3_balloc(); }), "F:mtp3_balloc:mtp3_balloc:buffer pool exhausted:");
}

TEST_F(BallocTest, DoubleFreeWarnsWithSecondReleaseIdThenEnds) {
    msu_bfr* b = mtp3_balloc();
    mtp3_bfree(b, 101);
    const std::size_t before = mtp3_bfree_count();
    EXPECT_EQ(expect_fatal([b] { mtp3_bfree(b, 200); }), ADIOS);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:mtp3_balloc:mtp3_bfree:double free flaw:id/pb follow:200:" + addr(b),
                               ADIOS,
                           }));
    EXPECT_EQ(mtp3_bfree_count(), before);  // not put back a second time
    EXPECT_EQ(mtp3_balloc(), b);
    EXPECT_EQ(mtp3_balloc(), mtp3_bpool_base() + 1);  // list intact
}

// The release observer is told of each return, once the buffer is back on
// the free list; a refused return (double free) tells it nothing.
namespace {
std::vector<std::pair<const msu_bfr*, int>> observed;
}  // namespace

TEST_F(BallocTest, ReleaseObserverSeesEveryReturnWithItsId) {
    msu_bfr* a = mtp3_balloc();
    msu_bfr* b = mtp3_balloc();
    observed.clear();
    mtp3_set_release_observer([](const msu_bfr* p, int id) {
        EXPECT_EQ(p->in_use, 0) << "told once the buffer is free";
        observed.emplace_back(p, id);
    });
    mtp3_bfree(b, 17);
    mtp3_bfree(a, 200);
    EXPECT_EQ(observed, (std::vector<std::pair<const msu_bfr*, int>>{{b, 17}, {a, 200}}));
    EXPECT_EQ(expect_fatal([a] { mtp3_bfree(a, 5); }), ADIOS);
    EXPECT_EQ(observed.size(), 2u);

    mtp3_set_release_observer(nullptr);
    msu_bfr* c = mtp3_balloc();
    mtp3_bfree(c, 9);
    EXPECT_EQ(observed.size(), 2u);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);
}

TEST_F(BallocTest, PointersThatAreNotPoolBuffersAreRefused) {
    const auto base = reinterpret_cast<std::uintptr_t>(mtp3_bpool_base());
    static msu_bfr outside;
    outside.in_use = -1;
    mtp3_balloc();
    mtp3_balloc();  // buffers 0 and 1 in use, so a misaligned pointer sees in_use -1
    struct {
        const char* what;
        std::uintptr_t p;
    } cases[] = {
        {"before the pool", base - sizeof(msu_bfr)},
        {"one past the last buffer", base + MSU_POOL_SIZE * sizeof(msu_bfr)},
        {"a buffer of its own", reinterpret_cast<std::uintptr_t>(&outside)},
        {"inside a buffer", base + sizeof(msu_bfr) + 4},
        {"null", 0},
    };
    for (const auto& c : cases) {
        clear_log();
        auto* p = reinterpret_cast<msu_bfr*>(c.p);
        EXPECT_EQ(expect_fatal([p] { mtp3_bfree(p, 5); }), ADIOS) << c.what;
        EXPECT_EQ(log_lines(), (std::vector<std::string>{
                                   "W:mtp3_balloc:mtp3_bfree:buffer pointer out of range:",
                                   ADIOS,
                               }))
            << c.what;
        EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE - 2) << c.what;
    }
    // The last buffer of the pool is a pool buffer.
    clear_log();
    msu_bfr* last = mtp3_bpool_base() + MSU_POOL_SIZE - 1;
    last->in_use = -1;
    mtp3_bfree(last, 5);
    EXPECT_TRUE(log_lines().empty()) << dump_log();
    EXPECT_EQ(mtp3_balloc(), last);
}

TEST_F(BallocTest, CorruptedFreeListHeadIsFatal) {
    msu_bfr* b = mtp3_balloc();
    mtp3_bfree(b, 1);
    b->in_use = -1;  // a free buffer marked in use
    EXPECT_EQ(expect_fatal([] { mtp3_balloc(); }),
              "F:mtp3_balloc:mtp3_balloc:alloc in use bfr flaw:p_available follow:" + addr(b));
}

TEST_F(BallocTest, AuditReportsRunsOfBuffersInUse) {
    EXPECT_EQ(mtp3_baudit(), 0);
    EXPECT_TRUE(log_lines().empty());

    std::vector<msu_bfr*> held;
    for (int i = 0; i < 12; ++i) held.push_back(mtp3_balloc());
    for (int i : {0, 1, 2, 3, 4, 8, 11}) mtp3_bfree(held[i], 1);
    // In use: 5..7, 9..10.
    EXPECT_EQ(mtp3_baudit(), 0);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "W:mtp3_balloc:mtp3_baudit:in use:start/end follow:5:7",
                               "W:mtp3_balloc:mtp3_baudit:in use:start/end follow:9:10",
                           }));
    for (int i : {5, 6, 7, 9, 10}) mtp3_bfree(held[i], 1);
    EXPECT_EQ(mtp3_bfree_count(), MSU_POOL_SIZE);

    // A run that reaches the last buffer is not written; the result says so.
    clear_log();
    msu_bfr* base = mtp3_bpool_base();
    base[3].in_use = -1;
    base[MSU_POOL_SIZE - 2].in_use = -1;
    base[MSU_POOL_SIZE - 1].in_use = -1;
    EXPECT_EQ(mtp3_baudit(), -1);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"W:mtp3_balloc:mtp3_baudit:in use:start/end follow:3:3"}));
}
