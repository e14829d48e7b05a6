/* Reports zero entries, a constant that depends on no state. */
int rts_eabi_unwind_table_entries(void) { return 0; }
