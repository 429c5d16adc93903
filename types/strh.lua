---@meta strh

-- Editor definitions for the native module strh (lua-language-server).
-- Add this directory to `workspace.library`; `require "strh"` still loads strh.so.
--
-- A record string holds fields joined by a one-byte separator, e.g. "1001=5,1002=7"
-- (single-key records), "3=1001=5,3=1002=7" (double-key records) or "5,8,13" (a list).
-- `sep` is always a string of which only the first byte counts.
-- Malformed text raises a Lua error with a fixed message, e.g. "lgetv: key expected integer".

---Native operations on integer maps kept as record strings.
---@class strh
local strh = {}

---The module's name and version.
---@type string
strh._VERSION = "strh 1.0.0"

---Returns the integer value of the first record whose key is `k` in "k=v<sep>k=v...", or `def`.
---@param s string single-key record string, e.g. "1001=5,1002=7"
---@param k integer key sought
---@param def integer value returned when no record has the key
---@param sep string separator (first byte)
---@return integer value
function strh.getv(s, k, def, sep) end

---Returns the integer value of the first record whose keys are `k1` and `k2` in "k1=k2=v<sep>...", or `def`.
---@param s string double-key record string, e.g. "3=1001=5,3=1002=7"
---@param k1 integer first key sought
---@param k2 integer second key sought
---@param def integer value returned when no record has the key pair
---@param sep string separator (first byte)
---@return integer value
function strh.getvdk(s, k1, k2, def, sep) end

---Returns the `index`-th field (1-based) of a list; when there is none, false and the list's last field.
---@param s string list of fields, e.g. "5,8,13"
---@param index integer 1-based field number
---@param sep string separator (first byte)
---@return boolean found whether the list has field `index`
---@return string field the field's text (the last field when not found; "" for an empty list)
function strh.value(s, index, sep) end

---Splits a list into a new array of its fields, as strings or, when `bNum` is true, as numbers.
---@param s string list of fields, e.g. "5,8,13"
---@param bNum boolean true to convert each field to an integer (a float when it holds a '.')
---@param sep string separator (first byte)
---@return (string|number)[] fields
function strh.toarray(s, bNum, sep) end

---Decodes "k=v<sep>..." with number texts on both sides into a new table of integer keys and number values.
---@param s string number map, e.g. "1001=5,3=2.5"
---@param sep string separator (first byte)
---@return table<integer, number> map
function strh.tonummap(s, sep) end

---Applies `changes` to a single-key record string in one pass and returns the new string.
---An integer change replaces the value (adds to it when `binc` is true); any other value deletes the record.
---Applied entries are set to nil in `changes`; the integer ones left over are appended as "k=v".
---@param s string single-key record string, e.g. "1=5,2=7,3=9"
---@param changes table<integer, integer|false> key -> new value (or amount to add); false deletes
---@param binc boolean true adds to the old values, false replaces them
---@param sep string separator (first byte), also written between the output records
---@return string records the rewritten record string
function strh.modify(s, changes, binc, sep) end

---Applies `changes2[k1][k2]` to a double-key record string in one pass and returns the new string.
---Works as `modify` for records "k1=k2=v": replace or add, delete on a non-integer, append "k1=k2=v" for the rest.
---@param s string double-key record string, e.g. "3=1001=5,3=1002=7"
---@param changes2 table<integer, table<integer, integer|false>> k1 -> k2 -> new value (or amount to add); false deletes
---@param binc boolean true adds to the old values, false replaces them
---@param sep string separator (first byte), also written between the output records
---@return string records the rewritten record string
function strh.moddk(s, changes2, binc, sep) end

return strh
