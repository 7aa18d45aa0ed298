# Writes the shipped unit as a C++ string, the helper's template of last resort.
file(READ "${IN}" QF_UNIT)
file(WRITE "${OUT}" "#include \"service/QLFUACAdmin.h\"\n\nextern const char kQLFUACAdminUnitTemplate[] = R\"QFUNIT(${QF_UNIT})QFUNIT\";\n")
