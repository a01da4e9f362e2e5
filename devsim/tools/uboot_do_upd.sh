#!/bin/sh
# Sample boot-loader update script of an update package: the updater only
# cares that it runs and exits 0.
exit 0
