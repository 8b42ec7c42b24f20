-- Wireshark dissector of the Talmo PLC link, as talmo-host (--capture,
-- monitor) writes it: pcapng, link type 147 (USER0), one frame per packet,
-- requests outbound, replies inbound, an empty packet where a reply never
-- came, the driver's outcome in the packet comment.
--
--   request  STX ss cc aaaa [nn [data]] ETX ks     cc 51 read, 61 write,
--                                                  70 set bit, 71 reset bit
--   reply    ACK ss cc ee [data] ETX ks            ee error code, 00
--            NAK ss cc ee ETX ks                   refused: 01 unknown command,
--                                                  02 out of range, 03 malformed
--
-- ss station, aaaa the byte address (bit address for 70/71) in four hex
-- digits, nn the byte count, ks the checksum: the low 8 bits of the sum of
-- the bytes after STX/ACK/NAK up to ETX, two upper-case hex digits. Words go
-- low byte first, 32-bit counters least significant byte first.
--
-- Use:  wireshark -X lua_script:/usr/local/share/talmo/wireshark/talmo.lua file.pcapng
--       tshark -X lua_script:talmo.lua -r file.pcapng -Y 'talmo.checksum_ok == 0'
-- or copy it into ~/.local/lib/wireshark/plugins/ to have it always.

local talmo = Proto("talmo", "Talmo PLC link")

local STX, ETX, ACK, NAK = 0x02, 0x03, 0x06, 0x15

local f = {
    kind = ProtoField.string("talmo.kind", "Kind"),
    station = ProtoField.uint8("talmo.station", "Station", base.DEC),
    command = ProtoField.string("talmo.command", "Command"),
    command_name = ProtoField.string("talmo.command_name", "Command name"),
    address = ProtoField.uint16("talmo.address", "Address", base.HEX),
    device = ProtoField.string("talmo.device", "Device"),
    element = ProtoField.string("talmo.element", "Element"),
    last_element = ProtoField.string("talmo.last_element", "Last element"),
    bit_value = ProtoField.uint8("talmo.bit_value", "Bit value"),
    count = ProtoField.uint8("talmo.count", "Byte count", base.DEC),
    data = ProtoField.string("talmo.data", "Data characters"),
    word = ProtoField.uint16("talmo.word", "Word", base.DEC_HEX),
    counter = ProtoField.uint32("talmo.counter", "32-bit counter", base.DEC_HEX),
    byte = ProtoField.uint8("talmo.byte", "Byte", base.HEX),
    bits = ProtoField.string("talmo.bits", "Bits"),
    error = ProtoField.uint8("talmo.error", "Error code", base.DEC),
    error_name = ProtoField.string("talmo.error_name", "Error"),
    checksum = ProtoField.string("talmo.checksum", "Checksum"),
    checksum_expected = ProtoField.string("talmo.checksum_expected", "Checksum expected"),
    checksum_ok = ProtoField.uint8("talmo.checksum_ok", "Checksum valid", base.DEC),
    length_ok = ProtoField.uint8("talmo.length_ok", "Reply length as expected", base.DEC),
    expected_length = ProtoField.uint16("talmo.expected_length", "Expected reply length"),
    request_in = ProtoField.framenum("talmo.request_in", "Request in", base.NONE, frametype.REQUEST),
    reply_in = ProtoField.framenum("talmo.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    reply_time = ProtoField.relative_time("talmo.reply_time", "Reply time"),
    outcome = ProtoField.string("talmo.outcome", "Driver outcome"),
    result = ProtoField.int32("talmo.result", "DataCom result"),
    exchange = ProtoField.uint32("talmo.exchange", "Exchange number"),
}
talmo.fields = {}
for _, field in pairs(f) do
    table.insert(talmo.fields, field)
end

local e_checksum = ProtoExpert.new("talmo.checksum_bad", "Bad checksum",
                                   expert.group.CHECKSUM, expert.severity.WARN)
local e_framing = ProtoExpert.new("talmo.framing_bad", "No ETX in its place",
                                  expert.group.MALFORMED, expert.severity.WARN)
local e_length = ProtoExpert.new("talmo.length_bad", "Reply length differs from the request's",
                                 expert.group.MALFORMED, expert.severity.WARN)
local e_noreply = ProtoExpert.new("talmo.no_reply", "No reply",
                                  expert.group.RESPONSE_CODE, expert.severity.NOTE)
local e_nak = ProtoExpert.new("talmo.nak", "Request refused (NAK)",
                              expert.group.RESPONSE_CODE, expert.severity.NOTE)
talmo.experts = {e_checksum, e_framing, e_length, e_noreply, e_nak}

local f_comment = Field.new("frame.comment")

-- Devices: the byte base of element 0, the bytes they take, how an element
-- number is written. Bit devices keep eight elements in a byte.
local devices = {
    {name = "X", base = 0x0000, size = 0x40, bits = true, octal = true},
    {name = "Y", base = 0x0040, size = 0x40, bits = true, octal = true},
    {name = "M", base = 0x0080, size = 0x280, bits = true},
    {name = "S", base = 0x0300, size = 0x80, bits = true},
    {name = "T", base = 0x0380, size = 0x20, bits = true},
    {name = "C", base = 0x03A0, size = 0x40, bits = true},
    {name = "SM", base = 0x03E0, size = 0x20, bits = true, first = 9000},
    {name = "TV", base = 0x1400, size = 0x200, unit = 2},
    {name = "SD", base = 0x1600, size = 0x200, unit = 2, first = 9000},
    {name = "CV", base = 0x1800, size = 0x200, unit = 2},
    {name = "32CV", base = 0x1A00, size = 0x200, unit = 4, first = 200},
    {name = "D", base = 0x1C00, size = 0x10000, unit = 2},
}

local function device_at(byte_address)
    for _, d in ipairs(devices) do
        if byte_address >= d.base and byte_address < d.base + d.size then
            return d
        end
    end
    return nil
end

-- "D100", "X17", "SD9000", "32CV200" of an element index within its device.
local function element_text(d, index)
    local n = index + (d.first or 0)
    if d.octal then
        return d.name .. string.format("%o", n)
    end
    return d.name .. tostring(n)
end

local command_names = {["51"] = "read", ["61"] = "write", ["70"] = "set bit", ["71"] = "reset bit"}
local error_names = {[0] = "none", [1] = "unknown command", [2] = "address or count out of range",
                     [3] = "malformed request"}

local function hexval(s)
    if s == nil or s == "" or s:find("[^0-9A-F]") then
        return nil
    end
    return tonumber(s, 16)
end

-- Per capture: what the first pass learnt about each frame.
local requests = {}   -- frame number -> {device, address, count, command, reply_length}
local reply_of = {}   -- request frame -> reply frame
local request_of = {} -- reply frame -> request frame
local last_request = nil

function talmo.init()
    requests, reply_of, request_of, last_request = {}, {}, {}, nil
end

-- The checksum characters after the ETX at `etx` (0-based), judged.
local function add_checksum(tree, tvb, bytes, etx)
    local sum = 0
    for i = 1, etx do
        sum = sum + bytes:get_index(i)
    end
    local expected = string.format("%02X", sum % 256)
    local got = tvb:range(etx + 1, 2):string()
    tree:add(f.checksum, tvb:range(etx + 1, 2), got)
    tree:add(f.checksum_expected, expected):set_generated()
    local ok = got == expected
    local item = tree:add(f.checksum_ok, ok and 1 or 0):set_generated()
    if not ok then
        item:add_proto_expert_info(e_checksum, "Bad checksum " .. got .. ", expected " .. expected)
    end
    return ok
end

-- Data characters (two per byte) as the device's values: bits, words or
-- 32-bit counters, each named by its element.
local function add_values(tree, tvb, at, chars, d, byte_address)
    if chars <= 0 then
        return ""
    end
    local text = tvb:range(at, chars):string()
    tree:add(f.data, tvb:range(at, chars), text)
    if d == nil then
        return text
    end
    local shown = {}
    if d.bits then
        for k = 0, math.floor(chars / 2) - 1 do
            local r = tvb:range(at + 2 * k, 2)
            local v = hexval(r:string())
            if v ~= nil then
                local first = element_text(d, (byte_address + k - d.base) * 8)
                local pattern = ""
                for b = 0, 7 do
                    pattern = pattern .. tostring(math.floor(v / 2 ^ b) % 2)
                end
                tree:add(f.byte, r, v)
                tree:add(f.bits, r, pattern):append_text(" (" .. first .. " first)")
                table.insert(shown, pattern)
            end
        end
    else
        local unit = d.unit
        for k = 0, math.floor(chars / (2 * unit)) - 1 do
            local r = tvb:range(at + 2 * unit * k, 2 * unit)
            local s = r:string()
            local v = 0
            local good = true
            for b = unit - 1, 0, -1 do -- least significant byte first on the line
                local byte = hexval(s:sub(2 * b + 1, 2 * b + 2))
                if byte == nil then
                    good = false
                    break
                end
                v = v * 256 + byte
            end
            if good then
                local index = math.floor((byte_address - d.base) / unit) + k
                local name = element_text(d, index)
                local item = tree:add(unit == 4 and f.counter or f.word, r, v)
                item:prepend_text(name .. ": ")
                table.insert(shown, tostring(v))
            end
        end
    end
    return table.concat(shown, " ")
end

local function add_outcome(tree)
    local comments = {f_comment()}
    for _, c in ipairs(comments) do
        local s = tostring(c.value)
        if s:sub(1, 6) == "talmo " then
            local outcome = s:match("outcome=(%S+)")
            local result = s:match("result=(%-?%d+)")
            local exchange = s:match("exchange=(%d+)")
            if exchange then
                tree:add(f.exchange, tonumber(exchange)):set_generated()
            end
            if outcome then
                tree:add(f.outcome, outcome):set_generated()
            end
            if result then
                tree:add(f.result, tonumber(result)):set_generated()
            end
            return outcome
        end
    end
    return nil
end

local function dissect_request(tvb, pinfo, tree, bytes, n)
    if n < 5 then
        tree:add_proto_expert_info(e_framing, "Request cut short")
        tree:add(f.checksum_ok, 0):set_generated()
        return "Request (cut short)", {reply_length = 10}
    end
    local station = hexval(tvb:range(1, 2):string())
    local command = tvb:range(3, 2):string()
    local name = command_names[command] or "unknown"
    if station then
        tree:add(f.station, tvb:range(1, 2), station)
    end
    tree:add(f.command, tvb:range(3, 2), command)
    tree:add(f.command_name, tvb:range(3, 2), name)
    local address = n >= 9 and hexval(tvb:range(5, 4):string()) or nil
    local info = string.format("Request st %s %s", station or "?", name)
    local req = {command = command, reply_length = 10}
    if address ~= nil then
        local is_force = command == "70" or command == "71"
        local byte_address = is_force and math.floor(address / 8) or address
        local d = device_at(byte_address)
        tree:add(f.address, tvb:range(5, 4), address)
        req.device, req.address = d, byte_address
        if d then
            tree:add(f.device, d.name):set_generated()
            local first
            if is_force then
                first = element_text(d, (byte_address - d.base) * 8 + address % 8)
                tree:add(f.bit_value, command == "70" and 1 or 0):set_generated()
            elseif d.bits then
                first = element_text(d, (byte_address - d.base) * 8)
            else
                first = element_text(d, math.floor((byte_address - d.base) / d.unit))
            end
            tree:add(f.element, first):set_generated()
            info = info .. " " .. first
        end
        if not is_force and n >= 14 then
            local count = hexval(tvb:range(9, 2):string())
            if count then
                tree:add(f.count, tvb:range(9, 2), count)
                req.count = count
                info = info .. string.format(" %d bytes", count)
                if d then
                    local per = d.bits and 1 or d.unit
                    local elements = d.bits and 8 * count or math.floor(count / per)
                    local last_index = d.bits and (byte_address - d.base) * 8 + elements - 1
                        or math.floor((byte_address - d.base) / per) + elements - 1
                    if elements > 1 then
                        tree:add(f.last_element, element_text(d, last_index)):set_generated()
                    end
                end
                if command == "51" then
                    req.reply_length = 10 + 2 * count
                end
            end
            if command == "61" and n > 14 then
                local values = add_values(tree, tvb, 11, n - 14, d, byte_address)
                info = info .. ": " .. values
            end
        end
    end
    if n >= 3 and bytes:get_index(n - 3) == ETX then
        add_checksum(tree, tvb, bytes, n - 3)
    else
        tree:add_proto_expert_info(e_framing)
        tree:add(f.checksum_ok, 0):set_generated()
    end
    tree:add(f.expected_length, req.reply_length):set_generated()
    return info, req
end

local function dissect_reply(tvb, pinfo, tree, bytes, n, req)
    local kind = bytes:get_index(0) == ACK and "ACK" or "NAK"
    local info = kind
    if n >= 5 then
        local station = hexval(tvb:range(1, 2):string())
        if station then
            tree:add(f.station, tvb:range(1, 2), station)
            info = info .. " st " .. station
        end
        local command = tvb:range(3, 2):string()
        tree:add(f.command, tvb:range(3, 2), command)
        tree:add(f.command_name, tvb:range(3, 2), command_names[command] or "unknown")
    end
    if n >= 7 then
        local code = hexval(tvb:range(5, 2):string())
        if code then
            tree:add(f.error, tvb:range(5, 2), code)
            tree:add(f.error_name, tvb:range(5, 2), error_names[code] or "unknown")
            if kind == "NAK" then
                tree:add_proto_expert_info(e_nak, "Refused: " .. (error_names[code] or "unknown"))
                info = info .. " refused: " .. (error_names[code] or "unknown")
            end
        end
    end
    if req then
        if req.device then
            tree:add(f.device, req.device.name):set_generated()
        end
        local ok = n == req.reply_length or kind == "NAK"
        local item = tree:add(f.length_ok, ok and 1 or 0):set_generated()
        if not ok then
            item:add_proto_expert_info(e_length, string.format("%d bytes, the request asks for %d",
                                                               n, req.reply_length))
        end
    end
    if n >= 10 and bytes:get_index(n - 3) == ETX then
        if n > 10 and kind == "ACK" then
            local d = req and req.device or nil
            local values = add_values(tree, tvb, 7, n - 10, d, req and req.address or 0)
            info = info .. ": " .. values
        end
        if not add_checksum(tree, tvb, bytes, n - 3) then
            info = info .. " [bad checksum]"
        end
    else
        tree:add_proto_expert_info(e_framing)
        tree:add(f.checksum_ok, 0):set_generated()
        info = info .. " [malformed]"
    end
    return info
end

function talmo.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "TALMO"
    local n = tvb:len()
    local subtree = tree:add(talmo, tvb:range(0, n))
    local bytes = n > 0 and tvb:range(0, n):bytes() or nil
    local first = n > 0 and bytes:get_index(0) or nil
    local kind
    if n == 0 then
        kind = "no reply"
    elseif first == STX then
        kind = "request"
    elseif first == ACK then
        kind = "ack"
    elseif first == NAK then
        kind = "nak"
    else
        kind = "unknown"
    end
    subtree:add(f.kind, kind):set_generated()

    local number = pinfo.number
    if not pinfo.visited then
        if kind == "request" then
            last_request = number
        elseif kind ~= "unknown" and last_request ~= nil then
            request_of[number] = last_request
            reply_of[last_request] = number
            last_request = nil
        end
    end

    local info
    if kind == "request" then
        local req
        info, req = dissect_request(tvb, pinfo, subtree, bytes, n)
        if not pinfo.visited then
            req.time = pinfo.abs_ts
            requests[number] = req
        end
        if reply_of[number] then
            subtree:add(f.reply_in, reply_of[number]):set_generated()
        end
    else
        local req_frame = request_of[number]
        local req = req_frame and requests[req_frame] or nil
        if req_frame then
            subtree:add(f.request_in, req_frame):set_generated()
            if req and req.time then
                local dt = pinfo.abs_ts - req.time
                local secs = math.floor(dt)
                subtree:add(f.reply_time, NSTime.new(secs, math.floor((dt - secs) * 1e9 + 0.5)))
                    :set_generated()
            end
        end
        if kind == "no reply" then
            if req and req.device then
                subtree:add(f.device, req.device.name):set_generated()
            end
            subtree:add_proto_expert_info(e_noreply)
            info = "No reply"
        elseif kind == "unknown" then
            subtree:add(f.data, tvb:range(0, n), tostring(bytes))
            info = string.format("Unframed bytes (%d)", n)
        else
            info = dissect_reply(tvb, pinfo, subtree, bytes, n, req)
        end
    end
    local outcome = add_outcome(subtree)
    if outcome then
        info = info .. " [" .. outcome .. "]"
    end
    pinfo.cols.info = info
    return n
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, talmo)
