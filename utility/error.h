// The utility library's numeric error codes and their texts. Functions with a plain success
// result store the reason in the calling thread's last-error value.
#pragma once

#include <cstdint>
#include <string>

namespace zu::error {

enum : std::uint32_t {
    success = 0,
    wrong_input_parameter = 20100001,
    wrong_format = 20100002,
    input_path_isnt_symlink = 20100003,
    file_invalid = 20100004,
    file_io_error = 20100005,
    buffer_insufficient = 20100006,
    character_invalid = 20100007,
    logic_error = 20100008,
    no_memory = 20100009,
    too_many_timer = 20100010,
    invalid_timer_id = 20100011,
    rsa_internal_error = 20100012,
    not_permitted = 20100013,
    invalid_rsa_public_key = 20100014,
    invalid_aes_key = 20100015,
    invalid_pel_version = 20100016,
    rsa_not_initialized = 20100017,
    http_need_more_data = 20100018,
    http_owner_gone = 20100019,
    duplicate_message_version = 20101001,
    wrong_message_definition = 20101002,
    invalid_message_field = 20101003,
    not_enough_buffer_size = 20101004,
    invalid_string_size = 20101005,
    invalid_array_size = 20101006,
    invalid_packet = 20102000,
    invalid_udt_command = 20102001,
    wrong_net_state = 20102002,
    fail_to_syn = 20102003,
    too_many_persist_retry = 20102004,
    too_many_retransmit_retry = 20102005,
    serious_packet_lost = 20102006,
    type_invalid = 25000001,
    map_empty = 25000002,
    map_mismatch = 25000003,
    int_value_invalid = 25000004,
    io_expect_bytes_failed = 25000005,
    decode_nothing = 25000006,
    list_invalid = 25000007,
    xml_format_invalid = 25000008,
    xml_not_utf8 = 25000009,
    xml_item_not_in_map = 25000010,
    xml_item_no_key = 25000011,
    xml_unknown_element = 25000012,
    bencoding_format_invalid = 25000017,
    zip_failed = 25000018,
    unzip_failed = 25000019,
    hex_string_invalid = 25000020,
    format_invalid = 25000021,
    connection_closed_gracefully = 26000001,
    http_redirect_loop = 26000002,
    http_redirect_url_invalid = 26000003,
    http_header_invalid = 26000004,
};

// Stores the code as the calling thread's last-error value.
void set_last_error(std::uint32_t code);
// The text of a library code, or the system's message for any other number (without its line
// break); empty when there is none.
std::wstring get_error_message(std::uint32_t code);
// The text of the calling thread's last-error value.
std::wstring get_last_error_message();

}  // namespace zu::error
