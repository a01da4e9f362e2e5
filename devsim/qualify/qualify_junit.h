#pragma once

// A qualification as JUnit XML, for the CI that runs it: one test case per
// trial, named profile/kind/operation. A false success, a brick or a hang
// fails it, with the verdict and the commands that reproduce it; a trial
// the target cannot run is skipped with the reason.

#include "devsim/qualify/qualify_store.h"

#include <functional>
#include <string>
#include <vector>

namespace devsim_qualify {

using ReproduceFn = std::function<std::vector<std::string>(const Trial &)>;
std::string JUnitXml(const QualifyRun &run, const ReproduceFn &reproduce);

} // namespace devsim_qualify
