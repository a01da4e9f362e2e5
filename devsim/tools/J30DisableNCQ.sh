#!/bin/sh
# The appliance disables NCQ on its disks before an update; nothing to do in
# the simulated appliance.
exit 0
