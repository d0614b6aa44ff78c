// The error numbers that the yop Lua modules return beside their results (0 = success) and the
// names scripts read them by in the table "yop.error_code". Any thread.
#pragma once

#include <cstddef>

namespace yop::error {

// Zero is the only success value; every failure number declared here is 27000001 or higher.
inline constexpr int none = 0;
// Returned, for example, when a crypto argument is not a Lua string.
inline constexpr int invalid_arg = 27000001;
// Returned when a call has more or fewer arguments than the method takes.
inline constexpr int arg_count = 27000002;
// The JSON encoder returns this for a table key that is neither a number nor a string.
inline constexpr int invalid_key_type = 27000010;
// An array key that is not the next expected number, for example a table whose first key is 2.
inline constexpr int invalid_list_index = 27000011;
// A number key in a table being encoded as an object, or a string key in one being encoded as an
// array.
inline constexpr int key_type_mixed = 27000012;
// Used for a value of an unsupported type, for a table nested too deep to encode, and for a bad
// JSON literal or number.
inline constexpr int invalid_value_type = 27000020;
// Also the code for an AES library failure and for misplaced tokens in the JSON decoder.
inline constexpr int invalid_text = 27000030;
inline constexpr int no_memory = 27000040;
inline constexpr int zlib_compress = 27000102;
inline constexpr int zlib_decompress = 27000103;
// Given both for a key that is not 16, 24 or 32 bytes long and for a key that set_key refuses.
inline constexpr int aes_invalid_key_length = 27000121;
inline constexpr int aes_invalid_decrypt_data_length = 27000122;
inline constexpr int base64_encode = 27000141;
inline constexpr int base64_decode = 27000142;
inline constexpr int bencoding_invalid_int = 27000601;
inline constexpr int bencoding_invalid_str = 27000602;
inline constexpr int bencoding_invalid_list = 27000603;
inline constexpr int bencoding_invalid_dict = 27000604;
inline constexpr int bencoding_invalid_dict_key = 27000605;
inline constexpr int bencoding_invalid_prefix = 27000606;
inline constexpr int bencoding_redundancy_chars = 27000610;
// The JSON decoder uses this for an unterminated string and for a closer that does not match its
// opener.
inline constexpr int json_invalid_string = 27000701;
inline constexpr int json_invalid_array = 27000702;
inline constexpr int json_invalid_unicode_code = 27000703;
inline constexpr int json_invalid_escape_sequence = 27000704;
// Also covers the depth limit, a lack of stack space, and text that ends inside an open container.
inline constexpr int json_invalid_brackets = 27000705;
// Only non-blank bytes after the top container count here, and a zero byte ends the check.
inline constexpr int json_decode_redundancy_chars = 27000706;
inline constexpr int binary_register_invalid_type = 27000801;
inline constexpr int binary_register_lack_type = 27000802;
inline constexpr int binary_register_lack_name = 27000803;
inline constexpr int binary_register_lack_item = 27000804;
inline constexpr int binary_register_lack_member = 27000805;
inline constexpr int binary_register_invalid_template_key = 27000806;
inline constexpr int binary_register_invalid_type_string = 27000807;
inline constexpr int binary_register_invalid_assume_length = 27000808;
inline constexpr int binary_register_invalid_max_size = 27000809;
inline constexpr int binary_register_invalid_opt_key = 27000810;
inline constexpr int binary_register_template_id_already_exist = 27000811;
inline constexpr int binary_register_table_is_not_struct = 27000812;
inline constexpr int binary_register_member_is_not_list = 27000813;
inline constexpr int binary_register_default_value_not_match_type = 27000814;
inline constexpr int binary_register_opt_value_not_match_type = 27000815;
inline constexpr int binary_register_opt_max_size_default_conflict = 27000816;
inline constexpr int binary_encode_template_not_find = 27000840;
inline constexpr int binary_encode_int_not_match = 27000841;
inline constexpr int binary_encode_string_not_match = 27000842;
inline constexpr int binary_encode_list_not_match = 27000843;
inline constexpr int binary_encode_struct_not_match = 27000844;
inline constexpr int binary_encode_invalid_ipv4 = 27000845;
inline constexpr int binary_encode_invalid_hex = 27000846;
inline constexpr int binary_encode_assume_length_not_match = 27000847;
inline constexpr int binary_decode_template_not_find = 27000850;
inline constexpr int binary_decode_invalid_string = 27000851;
inline constexpr int binary_decode_invalid_list = 27000852;
inline constexpr int binary_decode_invalid_struct = 27000853;
inline constexpr int binary_decode_invalid_string_size = 27000854;
inline constexpr int binary_decode_invalid_struct_size = 27000855;
// According to the binary header, this is also the result when a decode exceeds its value budget.
inline constexpr int binary_decode_invalid_list_count = 27000856;
inline constexpr int utf8_invalid_text = 27000131;
inline constexpr int local_disk_create_directory = 27001001;
inline constexpr int local_disk_create_file = 27001002;
inline constexpr int local_disk_delete_file = 27001004;
inline constexpr int local_disk_file_not_exist = 27001005;
inline constexpr int local_disk_write_file = 27001006;
inline constexpr int local_disk_read_file = 27001007;
inline constexpr int local_disk_invalid_name = 27001008;
inline constexpr int local_disk_encrypt_key = 27001010;
inline constexpr int local_disk_encrypt = 27001011;
inline constexpr int local_disk_decrypt = 27001012;
inline constexpr int local_disk_mutex = 27001013;
inline constexpr int velmora_shub_encoding_invalid_opt_key = 27001101;
inline constexpr int velmora_shub_encoding_encode_invalid_protocol_format = 27001102;
inline constexpr int velmora_shub_encoding_encode_encrypt = 27001103;
inline constexpr int velmora_shub_encoding_encode_invalid_compress_flag = 27001104;
inline constexpr int velmora_shub_encoding_decode_decrypt = 27001110;
inline constexpr int velmora_shub_encoding_decode_invalid_data_size = 27001111;
inline constexpr int velmora_shub_encoding_decode_invalid_compress_flag = 27001112;
inline constexpr int velmora_shub_encoding_decode_invalid_http_header = 27001113;

// Nesting that the encoders and decoders accept; deeper values are refused, not recursed into.
inline constexpr int max_depth = 256;

// One named entry of "yop.error_code".
struct named_code {
    const char* name;
    // This field is long, while the constants above are int.
    long code;
};
// Every entry of "yop.error_code", in the order the table is built.
extern const named_code error_table[];
// The number of entries in error_table.
extern const std::size_t error_table_size;

}  // namespace yop::error
