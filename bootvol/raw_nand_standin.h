#pragma once

// Temporary: the raw NAND operations of the flash engine, declared here until
// its header declares them.

int UPDTGetMtdDevPath(const char *name, const char **pDev);
int UPDTFlashErase(const char *dev);
int UPDTNandWrite(const char *dev, const char *image);
