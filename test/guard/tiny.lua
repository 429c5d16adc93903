-- The self-test's script: value() on a list whose last field runs to the
-- end of the string, so the field scan stops at the string's terminating NUL.
local strh = require "strh"
local found, field = strh.value("5,8,13", 3, ",")
print(("value: %s %s"):format(tostring(found), field))
