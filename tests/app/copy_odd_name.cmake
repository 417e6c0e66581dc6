# Copies FROM to DIR/f<ESC>c<BEL>/c<ESC>c<BEL>SUFFIX: a library whose folder
# and file name hold a terminal reset and a bell (built here, so that no
# control byte stands in the build files).
string(ASCII 27 escape)
string(ASCII 7 bell)
set(folder "${DIR}/f${escape}c${bell}")
file(MAKE_DIRECTORY "${folder}")
file(COPY_FILE "${FROM}" "${folder}/c${escape}c${bell}${SUFFIX}")
