// Keeps a subsystem library buildable before its first operation lands.
