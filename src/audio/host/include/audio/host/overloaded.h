// An overload set of lambdas for std::visit: a variant alternative without its case does not compile.
#pragma once

namespace morva::audio::host {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace morva::audio::host
