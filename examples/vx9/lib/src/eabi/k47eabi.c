/* Returns the constant 47 to callers that ask for it. */
int rts_k47_abi_version(void) { return 47; }
