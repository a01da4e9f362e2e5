#pragma once

// The files of the update package that the run reads, checked before the
// boot volume or the flash is touched.

// 0 when every such file that exists in the update directory is a regular
// file, or a link to one inside the update directory; otherwise (logged) the
// status that refuses the run: 7 for VERSION, 26 for hda1.tgz (when
// staging), 19 for the boot images of the device's layouts, their checksum
// list, the boot-loader script and "createvolume". flash: the flash stage
// will run; staging: hda1.tgz will be staged.
int UPDTCheckPackageFiles(bool flash, bool staging);
// The same for the package in dir (absolute) and the given layout flags.
int UPDTCheckPackageFilesIn(const char *dir, bool flash, bool staging, bool ubifs, bool emmc);
