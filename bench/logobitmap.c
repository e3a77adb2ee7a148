/* logobitmap: a loadable extension that gives wish the installer's logo.
 *
 * The installer script shows its logo as the bitmap named "logo", which the
 * program registers with Tk_DefineBitmap before the script runs.  Tk has no
 * script command that names a bitmap (a script can only point at a file with
 * "@path"), so for the wish row of the benchmark this extension makes the
 * program's own call with the program's own bits: logo.xbm is generated at
 * build time from installer/Logo.cpp (see LogoXbm.cmake).  The installer
 * script itself then runs unchanged.  Written in C so that loading it brings
 * in no C++ runtime that wish would not otherwise have.
 *
 *	load liblogobitmap.so Logobitmap
 */

#include <tk.h>

#include "logo.xbm"

int Logobitmap_Init(Tcl_Interp *interp) {
    return Tk_DefineBitmap(interp, Tk_GetUid("logo"), logo_bits, logo_width,
                           logo_height);
}
