/* The program's code that its start-up does not run, placed after the rest.

   The kernel maps a program's code 64 kB at a time, or a whole page-cache
   folio where the file's cache holds larger ones: every page near a page
   that runs is resident, whether it runs or not.  Linked in the order the
   linker meets them, Tcl's and Tk's objects mix what the start-up runs with
   what it never does (the canvas, the listbox and menus, Tcl's assembler,
   reflected channels, the C++ runtime's demangler and unwinder), and nearly
   all of the program's code was resident once the window was up.  Gathered
   here, in an output section of their own after .text, these objects lie in
   pages the start-up never touches.

   The archives were not compiled with a section per function, so the unit
   is the object: each one listed ran no function during a start-up to the
   first idle moment (callgrind, the functions of the program that executed
   at least one instruction, mapped to the objects of the linker map).  An
   object missing from the list only costs memory; a listed object that
   comes to run at start-up costs the pages around it, nothing else.

   Added to the linker's default script (-T with INSERT); members of
   libraries the program is not linked with match nothing. */

SECTIONS
{
  .text.cold :
  {
    /* libtcl8.6.a */
    *libtcl8.6.a:bn_mp_add.o(.text .text.*)
    *libtcl8.6.a:bn_mp_add_d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_and.o(.text .text.*)
    *libtcl8.6.a:bn_mp_clear_multi.o(.text .text.*)
    *libtcl8.6.a:bn_mp_cmp.o(.text .text.*)
    *libtcl8.6.a:bn_mp_cmp_d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_cnt_lsb.o(.text .text.*)
    *libtcl8.6.a:bn_mp_div.o(.text .text.*)
    *libtcl8.6.a:bn_mp_div_2.o(.text .text.*)
    *libtcl8.6.a:bn_mp_div_3.o(.text .text.*)
    *libtcl8.6.a:bn_mp_div_d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_exch.o(.text .text.*)
    *libtcl8.6.a:bn_mp_expt_u32.o(.text .text.*)
    *libtcl8.6.a:bn_mp_init_multi.o(.text .text.*)
    *libtcl8.6.a:bn_mp_init_set.o(.text .text.*)
    *libtcl8.6.a:bn_mp_mod.o(.text .text.*)
    *libtcl8.6.a:bn_mp_mod_2d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_mul_2.o(.text .text.*)
    *libtcl8.6.a:bn_mp_mul_d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_neg.o(.text .text.*)
    *libtcl8.6.a:bn_mp_or.o(.text .text.*)
    *libtcl8.6.a:bn_mp_radix_size.o(.text .text.*)
    *libtcl8.6.a:bn_mp_read_radix.o(.text .text.*)
    *libtcl8.6.a:bn_mp_rshd.o(.text .text.*)
    *libtcl8.6.a:bn_mp_shrink.o(.text .text.*)
    *libtcl8.6.a:bn_mp_signed_rsh.o(.text .text.*)
    *libtcl8.6.a:bn_mp_sqrt.o(.text .text.*)
    *libtcl8.6.a:bn_mp_sub_d.o(.text .text.*)
    *libtcl8.6.a:bn_mp_to_radix.o(.text .text.*)
    *libtcl8.6.a:bn_mp_to_ubin.o(.text .text.*)
    *libtcl8.6.a:bn_mp_ubin_size.o(.text .text.*)
    *libtcl8.6.a:bn_mp_xor.o(.text .text.*)
    *libtcl8.6.a:bn_mp_zero.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_add.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_balance_mul.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_karatsuba_mul.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_karatsuba_sqr.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_mul_digs.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_reverse.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_sqr.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_toom_mul.o(.text .text.*)
    *libtcl8.6.a:bn_s_mp_toom_sqr.o(.text .text.*)
    *libtcl8.6.a:regerror.o(.text .text.*)
    *libtcl8.6.a:regfree.o(.text .text.*)
    *libtcl8.6.a:tclAssembly.o(.text .text.*)
    *libtcl8.6.a:tclDate.o(.text .text.*)
    *libtcl8.6.a:tclDisassemble.o(.text .text.*)
    *libtcl8.6.a:tclFCmd.o(.text .text.*)
    *libtcl8.6.a:tclHistory.o(.text .text.*)
    *libtcl8.6.a:tclIOGT.o(.text .text.*)
    *libtcl8.6.a:tclIORChan.o(.text .text.*)
    *libtcl8.6.a:tclIORTrans.o(.text .text.*)
    *libtcl8.6.a:tclIOSock.o(.text .text.*)
    *libtcl8.6.a:tclLoad.o(.text .text.*)
    *libtcl8.6.a:tclLoadDl.o(.text .text.*)
    *libtcl8.6.a:tclOOBasic.o(.text .text.*)
    *libtcl8.6.a:tclOOCall.o(.text .text.*)
    *libtcl8.6.a:tclPanic.o(.text .text.*)
    *libtcl8.6.a:tclPipe.o(.text .text.*)
    *libtcl8.6.a:tclScan.o(.text .text.*)
    *libtcl8.6.a:tclUnixEvent.o(.text .text.*)
    *libtcl8.6.a:tclUnixPipe.o(.text .text.*)
    *libtcl8.6.a:tclUnixSock.o(.text .text.*)
    /* libtk8.6.a */
    *libtk8.6.a:tkArgv.o(.text .text.*)
    *libtk8.6.a:tkBusy.o(.text .text.*)
    *libtk8.6.a:tkCanvArc.o(.text .text.*)
    *libtk8.6.a:tkCanvBmap.o(.text .text.*)
    *libtk8.6.a:tkCanvImg.o(.text .text.*)
    *libtk8.6.a:tkCanvLine.o(.text .text.*)
    *libtk8.6.a:tkCanvPoly.o(.text .text.*)
    *libtk8.6.a:tkCanvPs.o(.text .text.*)
    *libtk8.6.a:tkCanvUtil.o(.text .text.*)
    *libtk8.6.a:tkCanvWind.o(.text .text.*)
    *libtk8.6.a:tkCanvas.o(.text .text.*)
    *libtk8.6.a:tkClipboard.o(.text .text.*)
    *libtk8.6.a:tkConsole.o(.text .text.*)
    *libtk8.6.a:tkImgGIF.o(.text .text.*)
    *libtk8.6.a:tkImgPhInstance.o(.text .text.*)
    *libtk8.6.a:tkListbox.o(.text .text.*)
    *libtk8.6.a:tkMain.o(.text .text.*)
    *libtk8.6.a:tkMenu.o(.text .text.*)
    *libtk8.6.a:tkMenuDraw.o(.text .text.*)
    *libtk8.6.a:tkMenubutton.o(.text .text.*)
    *libtk8.6.a:tkMessage.o(.text .text.*)
    *libtk8.6.a:tkPanedWindow.o(.text .text.*)
    *libtk8.6.a:tkRectOval.o(.text .text.*)
    *libtk8.6.a:tkScale.o(.text .text.*)
    *libtk8.6.a:tkTextImage.o(.text .text.*)
    *libtk8.6.a:tkTextWind.o(.text .text.*)
    *libtk8.6.a:tkTrig.o(.text .text.*)
    *libtk8.6.a:tkUnixMenubu.o(.text .text.*)
    *libtk8.6.a:tkUnixScale.o(.text .text.*)
    *libtk8.6.a:tkVisual.o(.text .text.*)
    *libtk8.6.a:ttkBlink.o(.text .text.*)
    *libtk8.6.a:ttkManager.o(.text .text.*)
    *libtk8.6.a:ttkScroll.o(.text .text.*)
    *libtk8.6.a:ttkTagSet.o(.text .text.*)
    *libtk8.6.a:ttkTrace.o(.text .text.*)
    *libtk8.6.a:ttkTrack.o(.text .text.*)
    *libtk8.6.a:ttkWidget.o(.text .text.*)
    /* libstdc++.a */
    *libstdc++.a:bad_alloc.o(.text .text.*)
    *libstdc++.a:bad_array_new.o(.text .text.*)
    *libstdc++.a:bad_cast.o(.text .text.*)
    *libstdc++.a:bad_typeid.o(.text .text.*)
    *libstdc++.a:class_type_info.o(.text .text.*)
    *libstdc++.a:cow-stdexcept.o(.text .text.*)
    *libstdc++.a:cow-string-inst.o(.text .text.*)
    *libstdc++.a:cp-demangle.o(.text .text.*)
    *libstdc++.a:del_opv.o(.text .text.*)
    *libstdc++.a:eh_call.o(.text .text.*)
    *libstdc++.a:eh_catch.o(.text .text.*)
    *libstdc++.a:eh_exception.o(.text .text.*)
    *libstdc++.a:eh_globals.o(.text .text.*)
    *libstdc++.a:eh_personality.o(.text .text.*)
    *libstdc++.a:eh_terminate.o(.text .text.*)
    *libstdc++.a:eh_throw.o(.text .text.*)
    *libstdc++.a:eh_type.o(.text .text.*)
    *libstdc++.a:functexcept.o(.text .text.*)
    *libstdc++.a:functional.o(.text .text.*)
    *libstdc++.a:guard_error.o(.text .text.*)
    *libstdc++.a:new_handler.o(.text .text.*)
    *libstdc++.a:random.o(.text .text.*)
    *libstdc++.a:si_class_type_info.o(.text .text.*)
    *libstdc++.a:snprintf_lite.o(.text .text.*)
    *libstdc++.a:sso_string.o(.text .text.*)
    *libstdc++.a:stdexcept.o(.text .text.*)
    *libstdc++.a:tinfo.o(.text .text.*)
    *libstdc++.a:tree.o(.text .text.*)
    *libstdc++.a:vterminate.o(.text .text.*)
    /* libgcc_eh.a */
    *libgcc_eh.a:unwind-dw2-fde-dip.o(.text .text.*)
    *libgcc_eh.a:unwind-dw2.o(.text .text.*)
    /* libinstallerfiles.a */
    *libinstallerfiles.a:FileCommands.cpp.o(.text .text.*)
    *libinstallerfiles.a:FileOperations.cpp.o(.text .text.*)
    *libinstallerfiles.a:Lock.cpp.o(.text .text.*)
    *libinstallerfiles.a:Progress.cpp.o(.text .text.*)
    *libinstallerfiles.a:SessionCommands.cpp.o(.text .text.*)
    *libinstallerfiles.a:StagedCopies.cpp.o(.text .text.*)
    *libinstallerfiles.a:TreeWalk.cpp.o(.text .text.*)
  }
}
INSERT AFTER .text;
