-- Round trips on well-formed texts, checked from what the texts mean rather
-- than against the model: a map of distinct integer keys written as "%d=%d"
-- records, rewritten by modify (or moddk) and read back with tonummap and
-- getv (getvdk), must hold exactly the map updated by the changes; the
-- rewritten text keeps the records in place and writes the new ones after
-- them, in this canonical form; the table of changes keeps exactly the
-- entries that matched no record. A list of canonical numerals must come back
-- field by field from toarray and value.
--
--   local P = require "test.properties"
--   local diff = P.modify(strh, g)   -- nil, or a description of the fault
--
-- g is the source of choices: a generator of test/gen.lua (G.new(seed)) or
-- any object with the same int, one_in and pick methods (the fuzzer's byte
-- reader). Used by test/properties_test.lua and by the fuzz target.
local show = require("test.compare").show
local model = require "test.model"

local P = {}

local MAXI, MINI = math.maxinteger, math.mininteger

-- Separators that no decimal numeral holds ("" is the NUL byte).
local SEPARATORS = { ",", ",", ",", ";", " ", "=", "", "\n", ",;", "\255", "|" }

-- An integer: small ones that records share, wide ones, and the limits.
local function integer(g)
  local x = g:int(1, 20)
  if x <= 8 then return g:int(-3, 20) end
  if x <= 16 then return g:int(-999999999, 999999999) * g:int(1, 9999999) end
  return g:pick({ MAXI, MINI, MAXI - 1, MINI + 1, 0 })
end

-- A change value and the integer it converts to (nil: the record is deleted).
local function change(g)
  local x = g:int(1, 16)
  local n = integer(g)
  if x <= 7 then return n, n end
  if x == 8 and n > -2 ^ 53 and n < 2 ^ 53 then return n + 0.0, n end
  if x == 9 then return tostring(n), n end
  if x == 10 then return " " .. n .. " ", n end
  if x == 11 then return ("0x%x"):format(n), n end
  if x == 12 and n >= 0 and n < 2 ^ 53 then return n .. ".0", n end
  return g:pick({ false, true, 2.5, "abc", "7.5", {}, 2 ^ 63 }), nil
end

-- A record count: mostly short, sometimes a few hundred.
local function length(g)
  if g:one_in(12) then return g:int(100, 400) end
  return g:int(0, 40)
end

-- Sometimes hundreds of changes with keys no record has, 19 or 20 digits
-- long, so that the output outgrows the size guessed from the count.
local function bulk(g, add)
  if not g:one_in(16) then return end
  local n, step = g:int(200, 2048), g:int(1, 999983)
  for i = 0, n - 1 do add(MINI + 7 + i * step, MINI + i) end
end

-- A sample of the keys of list (every few, and the last) as probes.
local function sample(list)
  local out, stride = {}, #list // 8 + 1
  for i = 1, #list, stride do out[#out + 1] = list[i] end
  out[#out + 1] = list[#list]
  return out
end

-- The records of text, each depth + 1 numerals joined by "=", with the
-- separator sep between them; and whether a separator ends the text.
local function records(text, sep, depth)
  local out, pos, ends = {}, 1, false
  while pos <= #text do
    local j = pos
    if sep == "=" then
      for _ = 1, depth do j = (text:find("=", j, true) or #text) + 1 end
    end
    local stop = text:find(sep, j, true) or #text + 1
    out[#out + 1] = text:sub(pos, stop - 1)
    ends = stop == #text
    pos = stop + 1
  end
  return out, ends
end

-- Whether text is the records of head, then those of tail in any order, each
-- of depth + 1 numerals, joined by sep, with a final separator exactly when
-- trailing; nil, or what differs.
local function canonical(text, head, tail, sep, trailing, depth)
  local rest = {}
  for _, r in ipairs(tail) do rest[r] = (rest[r] or 0) + 1 end
  local fields, ends = records(text, sep, depth)
  if ends ~= trailing then return "a final separator " .. (trailing and "expected" or "not expected") end
  if #fields ~= #head + #tail then return #fields .. " records, expected " .. (#head + #tail) end
  for k = 1, #fields do
    local f = fields[k]
    if k <= #head then
      if f ~= head[k] then return "record " .. k .. " is " .. show(f) .. ", expected " .. show(head[k]) end
    elseif (rest[f] or 0) == 0 then
      return "record " .. k .. " " .. show(f) .. " is no appended change"
    else
      rest[f] = rest[f] - 1
    end
  end
  return nil
end

-- The input's text after its last changed record: the records recs[first..]
-- joined by sb, with the final separator when the input has one; "" when the
-- last record changed.
local function unchanged_tail(recs, first, sb, trailing)
  if first > #recs then return "" end
  return table.concat(recs, sb, first) .. (trailing and sb or "")
end

-- The number of entries of t.
local function size(t)
  local n = 0
  for _ in next, t do n = n + 1 end
  return n
end

-- Whether table t holds exactly the entries of want (values compared raw).
local function holds(t, want)
  if size(t) ~= size(want) then return false end
  for k, v in next, want do
    if not rawequal(rawget(t, k), v) then return false end
  end
  return true
end

-- A call of f that must return n results: those, or nil and what went wrong.
local function must(name, n, f, ...)
  local r = table.pack(pcall(f, ...))
  if not r[1] then return nil, name .. " raised " .. show(r[2]) end
  if r.n - 1 ~= n then return nil, ("%s returned %d results, not %d"):format(name, r.n - 1, n) end
  return table.unpack(r, 2, r.n)
end

-- modify on a map of distinct keys, then tonummap and getv on its output.
function P.modify(strh, g)
  local sep = g:pick(SEPARATORS)
  local sb = model.separator_byte(sep)
  -- Now and then thousands of short records, each rewritten to a 19-digit
  -- value: the output outgrows the first heap block during the scan.
  local long = g:one_in(24)
  local keys, map, recs = {}, {}, {}
  for i = 1, long and g:int(3000, 5000) or length(g) do
    local k, v = integer(g), integer(g)
    if long then k, v = i, g:int(0, 9) end
    if map[k] == nil then
      map[k] = v
      keys[#keys + 1] = k
      recs[#recs + 1] = k .. "=" .. v
    end
  end
  local trailing = #keys > 0 and g:one_in(3)
  local s = table.concat(recs, sb) .. (trailing and sb or "")
  local changes, conv = {}, {}
  for _ = 1, g:int(0, g:one_in(6) and 120 or 12) do
    local k = (#keys > 0 and not g:one_in(3)) and g:pick(keys) or integer(g)
    changes[k], conv[k] = change(g)
  end
  if long then
    for _, k in ipairs(keys) do changes[k], conv[k] = MAXI - k, MAXI - k end
  end
  bulk(g, function(k, v) changes[k], conv[k] = v, v end)
  local def = integer(g)

  for _, add in ipairs({ false, true }) do
    local t = {}
    for k, v in next, changes do t[k] = v end
    local label = ("modify(%s, <%d changes>, %s, %s)"):format(show(s), size(changes), tostring(add), show(sep))
    local out, err = must(label, 1, strh.modify, s, t, add, sep)
    if err then return err end

    local want, head, tail, left = {}, {}, {}, {}
    for _, k in ipairs(keys) do
      if changes[k] == nil then
        want[k] = map[k]
      elseif conv[k] ~= nil then
        want[k] = add and map[k] + conv[k] or conv[k]
      end
      if want[k] ~= nil then head[#head + 1] = k .. "=" .. want[k] end
    end
    for k, v in next, changes do
      if map[k] == nil then
        left[k] = v
        if conv[k] ~= nil then
          want[k] = conv[k]
          tail[#tail + 1] = k .. "=" .. conv[k]
        end
      end
    end
    local last_changed = 0
    for i, k in ipairs(keys) do
      if changes[k] ~= nil then last_changed = i end
    end
    local final = model.keeps_final_separator(unchanged_tail(recs, last_changed + 1, sb, trailing), sb, #tail)
    local diff = canonical(out, head, tail, sb, final, 1)
    if diff then return label .. " gave " .. show(out) .. ": " .. diff end
    if not holds(t, left) then
      return label .. " left the table of changes " .. show(t) .. ", expected " .. show(left)
    end

    local got, e = must("tonummap", 1, strh.tonummap, out, sep)
    if e then return label .. ": " .. e end
    if show(got) ~= show(want) then
      return ("tonummap(%s) is %s, the map is %s"):format(show(out), show(got), show(want))
    end
    local probes = {}
    for _, k in ipairs(sample(keys)) do probes[#probes + 1] = k end
    probes[#probes + 1] = def
    probes[#probes + 1] = integer(g)
    for _, k in ipairs(probes) do
      local v, e2 = must("getv", 1, strh.getv, out, k, def, sep)
      if e2 then return label .. ": " .. e2 end
      local w = want[k] == nil and def or want[k]
      if math.type(v) ~= "integer" or v ~= w then
        return ("getv(%s, %d) is %s, the map holds %d"):format(show(out), k, show(v), w)
      end
    end
  end
  return nil
end

-- moddk on a double-key map whose first keys repeat, with sub-tables that
-- two first keys may share, then getvdk on its output.
function P.moddk(strh, g)
  local sep = g:pick(SEPARATORS)
  local sb = model.separator_byte(sep)
  local firsts = {}
  for i = 1, g:int(1, 6) do firsts[i] = integer(g) end
  local pairs_, map, recs = {}, {}, {}
  for _ = 1, length(g) do
    local k1, k2, v = g:pick(firsts), integer(g), integer(g)
    local id = k1 .. "=" .. k2
    if map[id] == nil then
      map[id] = v
      pairs_[#pairs_ + 1] = { k1, k2 }
      recs[#recs + 1] = id .. "=" .. v
    end
  end
  local trailing = #pairs_ > 0 and g:one_in(3)
  local s = table.concat(recs, sb) .. (trailing and sb or "")

  -- The sub-tables (as lists of entries) and the outer entries that hold them.
  local subs = {}
  for i = 1, g:int(1, 6) do
    local entries, seen = {}, {}
    for _ = 1, g:int(0, 12) do
      local k2 = (#pairs_ > 0 and not g:one_in(3)) and g:pick(pairs_)[2] or integer(g)
      if not seen[k2] then
        seen[k2] = true
        local v, c = change(g)
        entries[#entries + 1] = { k2, v, c }
      end
    end
    subs[i] = entries
  end
  bulk(g, function(k, v) subs[1][#subs[1] + 1] = { k, v, v } end)
  local outer = {}  -- first key -> index of a sub-table, or { value } for a value that is no table
  for _ = 1, g:int(0, 7) do
    local k1 = g:one_in(4) and integer(g) or g:pick(firsts)
    outer[k1] = g:one_in(6) and { g:pick({ 5, false, "x", 2.5 }) } or g:int(1, #subs)
  end
  local def = integer(g)

  for _, add in ipairs({ false, true }) do
    local tabs, t = {}, {}
    for i, entries in ipairs(subs) do
      local sub = {}
      for _, e in ipairs(entries) do sub[e[1]] = e[2] end
      tabs[i] = sub
    end
    for k1, o in next, outer do t[k1] = type(o) == "table" and o[1] or tabs[o] end
    local before = {}
    for k1, v in next, t do before[k1] = v end
    local label = ("moddk(%s, %s, %s, %s)"):format(show(s), show(t), tostring(add), show(sep))
    local out, err = must(label, 1, strh.moddk, s, t, add, sep)
    if err then return err end

    -- The map updated record by record; an entry is used up by the first record that meets it.
    local left = {}
    for i, entries in ipairs(subs) do
      local l = {}
      for _, e in ipairs(entries) do l[e[1]] = e end
      left[i] = l
    end
    local want, head, tail = {}, {}, {}
    local last_changed = 0
    for i, p in ipairs(pairs_) do
      local k1, k2 = p[1], p[2]
      local id = k1 .. "=" .. k2
      local o = outer[k1]
      local e = type(o) == "number" and left[o][k2] or nil
      if e == nil then
        want[id] = map[id]
      else
        left[o][k2] = nil
        last_changed = i
        if e[3] ~= nil then want[id] = add and map[id] + e[3] or e[3] end
      end
      if want[id] ~= nil then head[#head + 1] = id .. "=" .. want[id] end
    end
    for k1, o in next, outer do
      if type(o) == "number" then
        for k2, e in next, left[o] do
          if e[3] ~= nil then
            local id = k1 .. "=" .. k2
            want[id] = e[3]
            tail[#tail + 1] = id .. "=" .. e[3]
          end
        end
      end
    end
    local final = model.keeps_final_separator(unchanged_tail(recs, last_changed + 1, sb, trailing), sb, #tail)
    local diff = canonical(out, head, tail, sb, final, 2)
    if diff then return label .. " gave " .. show(out) .. ": " .. diff end
    if not holds(t, before) then return label .. " changed the outer table of changes: " .. show(t) end
    for i, sub in ipairs(tabs) do
      local l = {}
      for k2, e in next, left[i] do l[k2] = e[2] end
      if not holds(sub, l) then
        return label .. " left a sub-table " .. show(sub) .. ", expected " .. show(l)
      end
    end

    local probes = sample(pairs_)
    probes[#probes + 1] = { firsts[1], integer(g) }
    for _, p in ipairs(probes) do
      local v, e = must("getvdk", 1, strh.getvdk, out, p[1], p[2], def, sep)
      if e then return label .. ": " .. e end
      local w = want[p[1] .. "=" .. p[2]]
      if w == nil then w = def end
      if math.type(v) ~= "integer" or v ~= w then
        return ("getvdk(%s, %d, %d) is %s, the map holds %d"):format(show(out), p[1], p[2], show(v), w)
      end
    end
  end
  return nil
end

-- A list of canonical numerals (integers, integers with a final ".", decimal
-- fractions) through toarray, both ways, and value at every kind of index.
function P.list(strh, g)
  local sep = g:pick(SEPARATORS)
  local sb = model.separator_byte(sep)
  local fields, nums = {}, {}
  for i = 1, length(g) do
    local x = g:int(1, 4)
    if x == 1 then
      local f = (g:one_in(2) and "-" or "") .. g:int(0, 99) .. "." .. ("%06d"):format(g:int(0, 999999))
      fields[i], nums[i] = f, tonumber(f)
    elseif x == 2 then
      local n = g:int(-9999, 9999) * 1000
      fields[i], nums[i] = n .. ".", n
    else
      local n = integer(g)
      fields[i], nums[i] = tostring(n), n
    end
  end
  local s = table.concat(fields, sb) .. ((#fields > 0 and g:one_in(2)) and sb or "")

  for _, conv in ipairs({ false, true }) do
    local label = ("toarray(%s, %s, %s)"):format(show(s), tostring(conv), show(sep))
    local got, err = must(label, 1, strh.toarray, s, conv, sep)
    if err then return err end
    local want = conv and nums or fields
    if show(got) ~= show(want) then return label .. " is " .. show(got) .. ", expected " .. show(want) end
  end
  local idx = { 0, -1, #fields + 1, MINI, MAXI, #fields }
  for i = 1, #fields, #fields // 6 + 1 do idx[#idx + 1] = i end
  for _, i in ipairs(idx) do
    local label = ("value(%s, %d, %s)"):format(show(s), i, show(sep))
    local found, text = must(label, 2, strh.value, s, i, sep)
    if found == nil then return text end
    local inside = i >= 1 and i <= #fields
    local want = inside and fields[i] or (fields[#fields] or "")
    if found ~= inside or text ~= want then
      return ("%s is %s, %s; expected %s, %s"):format(label, show(found), show(text), tostring(inside), show(want))
    end
  end
  return nil
end

P.NAMES = { "modify", "moddk", "list" }

return P
