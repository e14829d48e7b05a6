/* Does nothing and returns, so calling it changes no state. */
void rts_eabi_init(void) { }
