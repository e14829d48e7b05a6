/* Returns the constant 1, with no state read or changed. */
int rts_portable_eh_personality(void) { return 1; }
