/*
 * Builds the appliance from a Setup, passing package options only when packaged is set, and traces
 * its directory and profile.
 */
#include "tests/device/fixtures.h"

namespace vumo::device {

Fixture::Fixture(const Setup &setup)
    : Appliance(setup.profile, setup.sets, setup.packaged ? &setup.package : nullptr), setup_(setup),
      where_(__FILE__, __LINE__, "appliance " + dir() + " (profile " + setup.profile + ")")
{
}

} // namespace vumo::device
