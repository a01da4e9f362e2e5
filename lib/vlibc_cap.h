#pragma once

// Yes/no capabilities of the device, from "/etc.defaults/vumoinfo.conf".

int VLIBCConfIsYes(const char *key);
int VLIBCIsUsbKiosk();
int VLIBCSupportRaid();
int VLIBCSupportUbifsVolume();
