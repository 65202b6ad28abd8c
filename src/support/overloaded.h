#pragma once

// Builds one visitor out of several lambdas, so `std::visit` can name the handling of each
// alternative in place:
//   std::visit(support::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);

namespace veltrane::support {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace veltrane::support
