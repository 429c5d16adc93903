---@meta strh

-- Editor definitions for the native module strh (lua-language-server).
-- Add this directory to `workspace.library`; `require "strh"` still loads strh.so.
--
-- A record string holds fields joined by a one-byte separator, e.g. "1001=5,1002=7"
-- (single-key records), "3=1001=5,3=1002=7" (double-key records) or "5,8,13" (a list).
-- `sep` is always a string of which only the first byte counts.
-- Malformed text raises a Lua error with a fixed message, e.g. "lgetv: key expected integer".
-- The names and rules are those of the README; the examples below are checked against the module.

---Native operations on integer maps kept as record strings.
---@class strh
local strh = {}

---The module's name and version.
---@type string
strh._VERSION = "strh 1.1.0"

---The integer value of the first record whose key is `key` in "key=value<sep>...", or `default`.
---```lua
---strh.getv("5=10,7=3", 7, 0, ",")    --> 3
---```
---@param str string single-key record string, e.g. "1001=5,1002=7"
---@param key integer key sought
---@param default integer value returned when no record has the key
---@param sep string separator (first byte)
---@return integer value
function strh.getv(str, key, default, sep) end

---The integer value of the first record whose keys are `key1` and `key2`, in this order,
---in "key1=key2=value<sep>...", or `default`.
---```lua
---strh.getvdk("3=1001=5,3=1002=7", 3, 1002, 0, ",")    --> 7
---```
---@param str string double-key record string, e.g. "3=1001=5,3=1002=7"
---@param key1 integer first key sought
---@param key2 integer second key sought
---@param default integer value returned when no record has the key pair
---@param sep string separator (first byte)
---@return integer value
function strh.getvdk(str, key1, key2, default, sep) end

---The `index`-th field (from 1) of a list; when there is none, false and the list's last field.
---```lua
---strh.value("5,8,13", 4, ",")    --> false, "13"
---```
---@param str string list of fields, e.g. "5,8,13"
---@param index integer field number, from 1
---@param sep string separator (first byte)
---@return boolean found whether the list has field `index`
---@return string field the field's text (the last field when not found; "" for an empty list)
function strh.value(str, index, sep) end

---Splits a list into a new array of its fields, as strings or, when `convert` is true, as numbers
---by the float-or-integer rule: a field with a '.' anywhere but in its last byte is a float
---("2.0" is the float 2.0), any other an integer ("3." is the integer 3), unless it is no
---integer but a number to Lua, such as "1e-05": then it is that float.
---```lua
---strh.toarray("1,2.5,3.,2.0,1e-05", true, ",")    --> {1, 2.5, 3, 2.0, 1e-05}
---```
---@param str string list of fields, e.g. "5,8,13"
---@param convert any true (any value but nil and false) to convert the fields to numbers
---@param sep string separator (first byte)
---@return (string|number)[] fields
function strh.toarray(str, convert, sep) end

---Decodes "key=value<sep>..." into a new table: integer keys (a key number that is no
---integer is truncated toward zero), values by the float-or-integer rule of `toarray`.
---```lua
---strh.tonummap("1001=5,3=2.5", ",")    --> {[1001] = 5, [3] = 2.5}
---```
---@param str string number map, e.g. "1001=5,3=2.5"
---@param sep string separator (first byte)
---@return table<integer, number> map
function strh.tonummap(str, sep) end

---Applies `changes` to a single-key record string in one pass and returns the new string.
---An integer change (7, 7.0 or "7") replaces the value, or is added to it when `add` is true;
---a change that is not an integer (7.5, "x", a table, false) deletes the record.
---Applied entries are set to nil in `changes`; the integer ones left over are appended as "key=change".
---```lua
---strh.modify("1=5,2=7,3=9", {[1] = 7.5, [2] = "x", [3] = {}, [4] = false}, false, ",")    --> ""
---```
---@param str string single-key record string, e.g. "1=5,2=7,3=9"
---@param changes table<integer, any> key -> new value, or amount to add; a value that is not an integer deletes
---@param add any true (any value but nil and false) adds to the old values, nil or false replaces them
---@param sep string separator (first byte), also written between the output records
---@return string records the rewritten record string
function strh.modify(str, changes, add, sep) end

---Applies `changes[key1][key2]` to a double-key record string in one pass and returns the new string.
---Works as `modify` for records "key1=key2=value": an integer change replaces or adds to the value,
---one that is not an integer (7.5, "x", a table, false) deletes the record, and the integer ones
---left over are appended as "key1=key2=change".
---```lua
---strh.moddk("1=1=1,1=2=3,1=4=5", {[1] = {[1] = 7.5, [2] = "x", [4] = false}}, false, ",")    --> ""
---strh.moddk("1=2=3,2=1=1", {[1] = {[2] = {}}}, false, ",")    --> "2=1=1"
---```
---@param str string double-key record string, e.g. "3=1001=5,3=1002=7"
---@param changes table<integer, table<integer, any>> key1 -> key2 -> new value, or amount to add
---@param add any true (any value but nil and false) adds to the old values, nil or false replaces them
---@param sep string separator (first byte), also written between the output records
---@return string records the rewritten record string
function strh.moddk(str, changes, add, sep) end

return strh
