// Which outputs a run has: a new output is one more branch here, in its own file beside.
#include "outputs/outputs.h"

#include "outputs/trace.h"

namespace kelvane::outputs {

Outputs::Outputs(const CommandLine& line)
{
    if (line.verbose)
        owned_.push_back(std::make_unique<Trace>());
    for (const auto& listener : owned_)
        listeners_.push_back(listener.get());
}

}  // namespace kelvane::outputs
