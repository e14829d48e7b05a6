/*
 * Compiles only with EXCEPTIONS defined; its one function ignores its argument.
 */
#ifndef EXCEPTIONS
#error "exception support is only for EXCEPTIONS libraries"
#endif
void rts_throw(int code) { (void)code; }
