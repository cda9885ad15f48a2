#pragma once
// The Python entry points of workflows and edits, and the busy marks of the objects they are given
// (module/busy_mark.h). An object that has a busy mark says so with `const BusyMark& busy_mark() const`.
//
// - marks_busy(f), marks_busy("name", f): f, called with every argument that has a busy mark held busy for
//   the whole call; with the call's Python name, running out of memory where nothing said what it was making
//   (a std::bad_alloc of no words) is a MemoryError naming the call, "<name>() ran out of memory; ...". Every
//   Python entry point that runs a workflow, or changes what a running workflow keeps (the Turbid tables,
//   the pipelines), is bound through it: a second one on the same object, entered from a progress callable
//   or from another thread, is refused with "<owner> is busy: ...", holding nothing.
// - refuses_while_busy(f), refuses_while_busy("name", f): f, refused with the object's edit refusal while an
//   argument it may change (one with a busy mark taken by non-const reference) is busy; with the call's Python
//   name, running out of memory where nothing said what it was making is a MemoryError naming the call, as
//   for marks_busy. The edits of the scene description go through it; queries (a const reference) are not
//   checked, as they read host values no workflow changes between its progress calls.
// The marks are taken before anything of the call runs, while the interpreter lock is held. A call made
// through marks_busy also has its Ctrl-C check (check_for_interrupt) for the loops that take no batch report.
#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "module/busy_mark.h"
#include "module/out_of_memory.h"
#include "module/python/progress_argument.h"

namespace vorn {

template <class T>
concept HasBusyMark = requires(const T& value) {
    { value.busy_mark() } -> std::same_as<const BusyMark&>;
};

namespace busy_detail {

template <class T>
const BusyMark* mark_of(const T& value) {
    if constexpr (HasBusyMark<T>) {
        return &value.busy_mark();
    } else {
        return nullptr;
    }
}

// The mark of an argument the call may change: a non-const reference to an object with a mark.
template <class A>
const BusyMark* changed_mark_of(const std::remove_reference_t<A>& value) {
    using T = std::remove_reference_t<A>;
    if constexpr (std::is_lvalue_reference_v<A> && !std::is_const_v<T> && HasBusyMark<T>) {
        return &value.busy_mark();
    } else {
        return nullptr;
    }
}

// The plain function type R(A...) a callable is bound with: a member function's object comes first.
template <class M>
struct MemberCall;
template <class R, class C, class... A>
struct MemberCall<R (C::*)(A...)> {
    using type = R(A...);
};
template <class R, class C, class... A>
struct MemberCall<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class F>
struct CallShape {
    using type = typename MemberCall<decltype(&F::operator())>::type;  // lambdas and function objects
};
template <class R, class... A>
struct CallShape<R (*)(A...)> {
    using type = R(A...);
};
template <class R, class C, class... A>
struct CallShape<R (C::*)(A...)> {
    using type = R(C&, A...);
};
template <class R, class C, class... A>
struct CallShape<R (C::*)(A...) const> {
    using type = R(const C&, A...);
};

// Returns step(); with a call name, a std::bad_alloc that says nothing of its own names the call.
template <class Step>
auto naming_the_call(const std::string& call, Step&& step) -> decltype(step()) {
    if (call.empty()) return step();
    return naming_out_of_memory("a call ran out of memory", [&call] { return call + "()"; }, std::forward<Step>(step));
}

template <class F, class R, class... A>
auto holding(std::string call, F f, std::type_identity<R(A...)>) {
    return [call = std::move(call), f = std::move(f)](A... args) -> R {
        const BusyHold hold{mark_of(args)...};
        const InterruptCheckScope interrupts(&raise_pending_signals_with_gil);
        return naming_the_call(call, [&]() -> R { return std::invoke(f, std::forward<A>(args)...); });
    };
}

template <class F, class R, class... A>
auto refusing(std::string call, F f, std::type_identity<R(A...)>) {
    return [call = std::move(call), f = std::move(f)](A... args) -> R {
        for (const BusyMark* mark : std::initializer_list<const BusyMark*>{changed_mark_of<A>(args)...}) {
            if (mark != nullptr) mark->require_not_busy_for_edit();
        }
        return naming_the_call(call, [&]() -> R { return std::invoke(f, std::forward<A>(args)...); });
    };
}

}  // namespace busy_detail

template <class F>
auto marks_busy(F f) {
    using Shape = typename busy_detail::CallShape<std::decay_t<F>>::type;
    return busy_detail::holding(std::string(), std::move(f), std::type_identity<Shape>{});
}

template <class F>
auto marks_busy(std::string call, F f) {
    using Shape = typename busy_detail::CallShape<std::decay_t<F>>::type;
    return busy_detail::holding(std::move(call), std::move(f), std::type_identity<Shape>{});
}

template <class F>
auto refuses_while_busy(F f) {
    using Shape = typename busy_detail::CallShape<std::decay_t<F>>::type;
    return busy_detail::refusing(std::string(), std::move(f), std::type_identity<Shape>{});
}

template <class F>
auto refuses_while_busy(std::string call, F f) {
    using Shape = typename busy_detail::CallShape<std::decay_t<F>>::type;
    return busy_detail::refusing(std::move(call), std::move(f), std::type_identity<Shape>{});
}

}  // namespace vorn
