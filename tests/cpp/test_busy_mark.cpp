// The busy marks of simulators and scene managers (module/busy_mark.h) and the wrappers that take them for
// the Python entry points (module/python/busy_calls.h): a second holder is refused with the owner's message
// and holds nothing, every exit gives the marks back, and other threads are refused the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "module/busy_mark.h"
#include "module/python/busy_calls.h"

namespace {

using vorn::BusyHold;
using vorn::BusyMark;

const std::string kBusy =
    "Thing is busy: a workflow is running on it (re-entered from a progress callable or from another thread?); "
    "wait for it to return, or use another Thing";

struct Thing {
    BusyMark mark{"Thing", "Thing cannot be changed now"};
    int edits = 0;
    const BusyMark& busy_mark() const { return mark; }
};

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(BusyMark, HeldUntilTheHoldEndsAndRefusedMeanwhile) {
    Thing thing;
    EXPECT_FALSE(thing.mark.busy());
    {
        const BusyHold hold{&thing.mark};
        EXPECT_TRUE(thing.mark.busy());
        EXPECT_EQ(refusal([&] { const BusyHold again{&thing.mark}; }), kBusy);
        EXPECT_TRUE(thing.mark.busy());  // the refused hold gave back nothing it did not take
    }
    EXPECT_FALSE(thing.mark.busy());
    const BusyHold later{&thing.mark};
    EXPECT_TRUE(thing.mark.busy());
}

TEST(BusyMark, ARefusedHoldGivesBackWhatItTook) {
    Thing free_one;
    Thing held;
    const BusyHold outer{&held.mark};
    EXPECT_EQ(refusal([&] { const BusyHold both{&free_one.mark, nullptr, &held.mark}; }), kBusy);
    EXPECT_FALSE(free_one.mark.busy());
    EXPECT_TRUE(held.mark.busy());
}

TEST(BusyMark, AMarkGivenTwiceIsTakenOnceAndNullsAreSkipped) {
    Thing thing;
    {
        const BusyHold hold{&thing.mark, nullptr, &thing.mark};
        EXPECT_TRUE(thing.mark.busy());
    }
    EXPECT_FALSE(thing.mark.busy());
}

TEST(BusyMark, GivenBackWhenTheHolderThrows) {
    Thing thing;
    EXPECT_THROW(
        {
            const BusyHold hold{&thing.mark};
            throw std::invalid_argument("the callable failed");
        },
        std::invalid_argument);
    EXPECT_FALSE(thing.mark.busy());
}

TEST(BusyMark, AnotherThreadIsRefusedUntilTheHoldEnds) {
    Thing thing;
    std::string seen;
    {
        const BusyHold hold{&thing.mark};
        std::thread([&] { seen = refusal([&] { const BusyHold other{&thing.mark}; }); }).join();
    }
    EXPECT_EQ(seen, kBusy);
    bool taken = false;
    std::thread([&] {
        const BusyHold other{&thing.mark};
        taken = thing.mark.busy();
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(thing.mark.busy());
}

TEST(BusyMark, OneOfManyThreadsTakesAFreeMark) {
    Thing thing;
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            try {
                const BusyHold hold{&thing.mark};
                ++taken;
                while (!release) std::this_thread::yield();
            } catch (const std::runtime_error&) {
                ++refused;
            }
        });
    }
    while (ready < 8) std::this_thread::yield();
    go = true;
    // the holder keeps the mark until released, so every other thread is refused meanwhile
    while (taken + refused < 8) std::this_thread::yield();
    release = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(refused, 7);
    EXPECT_FALSE(thing.mark.busy());
}

TEST(BusyCalls, AWorkflowHoldsEveryObjectOfItsArgumentsForTheWholeCall) {
    Thing a;
    Thing b;
    std::string inner;
    const auto workflow = vorn::marks_busy([&](Thing& scene, const Thing& other, int n) {
        EXPECT_TRUE(scene.mark.busy());
        EXPECT_TRUE(other.mark.busy());
        return n + 1;
    });
    EXPECT_EQ(workflow(a, b, 1), 2);
    EXPECT_FALSE(a.mark.busy());
    EXPECT_FALSE(b.mark.busy());

    // entered again from inside (the progress callable's case): refused, the outer call goes on
    const auto outer = vorn::marks_busy([&](Thing& scene) {
        inner = refusal([&] { workflow(scene, b, 0); });
        EXPECT_FALSE(b.mark.busy());  // the refused call took b and gave it back
        return workflow(b, b, 41);    // other objects: it runs
    });
    EXPECT_EQ(outer(a), 42);
    EXPECT_EQ(inner, kBusy);
    EXPECT_FALSE(a.mark.busy());
}

TEST(BusyCalls, MemberFunctionsAndFunctionPointersAreWrappedToo) {
    struct Simulator {
        BusyMark mark{"Simulator"};
        const BusyMark& busy_mark() const { return mark; }
        bool init() { return mark.busy(); }
    };
    Simulator simulator;
    EXPECT_TRUE(vorn::marks_busy(&Simulator::init)(simulator));
    EXPECT_FALSE(simulator.mark.busy());
    int (*plain)(int) = [](int n) { return 2 * n; };
    EXPECT_EQ(vorn::marks_busy(plain)(21), 42);
}

TEST(BusyCalls, EditsAreRefusedWhileBusyAndQueriesAreNot) {
    Thing thing;
    const auto edit = vorn::refuses_while_busy([](Thing& t, int n) { t.edits += n; });
    const auto query = vorn::refuses_while_busy([](const Thing& t) { return t.edits; });
    edit(thing, 1);
    {
        const BusyHold hold{&thing.mark};
        EXPECT_EQ(refusal([&] { edit(thing, 1); }), "Thing cannot be changed now");
        EXPECT_EQ(query(thing), 1);
    }
    edit(thing, 1);
    EXPECT_EQ(query(thing), 2);
    // without an edit refusal of its own the mark refuses edits with its busy message
    BusyMark plain{"Thing"};
    const BusyHold hold{&plain};
    EXPECT_EQ(refusal([&] { plain.require_not_busy_for_edit(); }), kBusy);
}

// A named call that runs out of memory where nothing said what it was making names itself; what a step
// said of itself passes through whole.
TEST(BusyCalls, ANamedCallNamesARefusedAllocationThatSaysNothing) {
    Thing thing;
    const auto said = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::bad_alloc& error) {
            return error.what();
        }
        return "";
    };
    const auto bare = [](Thing&) { throw std::bad_alloc(); };
    EXPECT_EQ(said([&] { vorn::refuses_while_busy("add_instance", bare)(thing); }),
              "add_instance() ran out of memory; free memory or raise the process's address-space limit");
    EXPECT_EQ(said([&] { vorn::marks_busy("simulate_cpu", bare)(thing); }),
              "simulate_cpu() ran out of memory; free memory or raise the process's address-space limit");
    const auto described = [](Thing&) { throw vorn::OutOfMemory("build() of mesh 1 ran out of memory"); };
    EXPECT_EQ(said([&] { vorn::refuses_while_busy("build", described)(thing); }), "build() of mesh 1 ran out of memory");
    EXPECT_EQ(said([&] { vorn::refuses_while_busy(bare)(thing); }), "std::bad_alloc");
}
