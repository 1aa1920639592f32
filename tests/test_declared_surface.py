"""Every method of DeviceContext and every name of the module, checked against the declarations
that make them (the rows' records, as the stub generator's copy of the module hands them out) and
against the running module, and the rules the declarations must keep: a row declared twice, a
block without its first rows, two blocks in one place or functions that the module lists nowhere
fail the import.

The tables below are the kit's surface as its documentation gives it, written out here once;
nothing in them is read from the module.
"""

from __future__ import annotations

from pathlib import Path

import pytest

import main_mod
from tests.support.declared_rows import declared_records
from tests.support.python_process import run_python
from tests.support.skips import OUTSIDE_THE_KIT

ROOT = Path(__file__).resolve().parents[1]

# --- the tables -------------------------------------------------------------------------------

# DeviceContext's method families: each family's label in the type-stub records and its methods
# in the family's order, with their parameters. The class's method table holds the families in
# this order (the properties come after every method).
DEVICE_CONTEXT = {
    "src/python/py_device": [
        ("close", ""),
        ("set_hardware_type", "slave_id, hw_type"),
        ("tavi3_set_touch_vendor", "slave_id, vendor"),
    ],
    "src/python/api/system": [
        ("tavi3_get_device_info", "slave_id"),
        ("get_touch_vendor", "slave_id"),
        ("tavi3_get_touch_vendor", "slave_id"),
        ("tavi3_get_device_sn", "slave_id"),
        ("tavi3_get_device_fw_version", "slave_id"),
        ("tavi3_get_hand_type", "slave_id"),
        ("tavi3_start_dfu", "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress"),
        ("tavi3_start_dfu_with_target",
         "slave_id, file_path, target, wait_secs, on_dfu_state, on_dfu_progress"),
        ("tavi3_start_mcu_dfu", "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress"),
        ("tavi3_start_image_dfu", "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress"),
        ("tavi3_start_motor_dfu", "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress"),
        ("tavi3_abort_dfu", "slave_id"),
        ("start_dfu", "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress"),
    ],
    "src/python/api/tavi3_control": [
        ("tavi3_single_joint_control", "slave_id, joint_id, mode, param"),
        ("tavi3_multi_joint_control", "slave_id, mode, params"),
        ("tavi3_joint_mit_control", "slave_id, joint_id, kp, kd, pos, vel, torque_ff"),
        ("tavi3_set_global_protect_current", "slave_id, current"),
        ("tavi3_set_joint_protect_current", "slave_id, joint_id, current"),
        ("tavi3_get_global_protect_current", "slave_id"),
        ("tavi3_get_all_joint_protect_currents", "slave_id"),
        ("tavi3_get_all_joint_position_limits", "slave_id"),
        ("tavi3_get_all_joint_speed_limits", "slave_id"),
        ("tavi3_set_teaching_mode", "slave_id, enabled"),
        ("tavi3_get_teaching_mode", "slave_id"),
        ("tavi3_set_touch_screen", "slave_id, enabled"),
        ("tavi3_get_touch_screen", "slave_id"),
        ("tavi3_factory_reset", "slave_id"),
        ("tavi3_reboot", "slave_id"),
        ("tavi3_get_rs485_baudrate", "slave_id"),
        ("tavi3_set_rs485_baudrate", "slave_id, baudrate"),
        ("tavi3_get_canfd_baudrate", "slave_id"),
        ("tavi3_set_canfd_baudrate", "slave_id, baudrate"),
        ("tavi3_get_slave_id", "slave_id"),
        ("tavi3_set_slave_id", "slave_id, new_slave_id"),
        ("factory_set_key", "slave_id, operation_key"),
        ("factory_set_device_sn", "slave_id, sn"),
        ("tavi3_set_buzzer_switch", "slave_id, enabled"),
        ("tavi3_get_buzzer_switch", "slave_id"),
        ("tavi3_set_vibration_switch", "slave_id, enabled"),
        ("tavi3_get_vibration_switch", "slave_id"),
        ("tavi3_set_software_e_stop", "slave_id, enabled"),
        ("tavi3_get_software_e_stop", "slave_id"),
        ("tavi3_set_use_broadcast_id", "slave_id, enabled"),
        ("tavi3_get_use_broadcast_id", "slave_id"),
        ("tavi3_manual_calibration", "slave_id"),
        ("tavi3_set_zero_position", "slave_id, offsets_deg"),
        ("tavi3_set_current_position_as_zero", "slave_id"),
        ("tavi3_get_zero_position", "slave_id"),
        ("tavi3_set_auto_calibration", "slave_id, enabled"),
        ("tavi3_get_auto_calibration", "slave_id"),
        ("tavi3_get_max_continuous_current", "slave_id"),
        ("tavi3_set_auto_clear_motor_error", "slave_id, enabled"),
        ("tavi3_get_auto_clear_motor_error", "slave_id"),
        ("tavi3_get_hardware_version", "slave_id"),
        ("tavi3_get_motor_online_status", "slave_id"),
        ("tavi3_set_joint_position_limits", "slave_id, joint_id, min_pos, max_pos"),
        ("tavi3_set_joint_speed_limits", "slave_id, joint_id, min_speed, max_speed"),
        ("tavi3_reset_finger_defaults", "slave_id"),
        ("tavi3_get_system_status", "slave_id"),
        ("tavi3_get_system_current", "slave_id"),
        ("tavi3_get_system_voltage", "slave_id"),
        ("tavi3_get_system_power", "slave_id"),
        ("tavi3_get_system_temperature", "slave_id"),
        ("tavi3_set_joint_mit_params", "slave_id, joint_id, kp, kd, pos, vel, torque_ff"),
        ("tavi3_hand_mit_control",
         "slave_id, kp_values, kd_values, positions, velocities, torques"),
        ("tavi3_hand_mit_control_without_retry",
         "slave_id, kp_values, kd_values, positions, velocities, torques"),
        ("tavi3_set_all_mit_kp", "slave_id, kp_values"),
        ("tavi3_set_all_mit_kd", "slave_id, kd_values"),
        ("tavi3_set_all_mit_positions", "slave_id, positions"),
        ("tavi3_set_all_mit_velocities", "slave_id, velocities"),
        ("tavi3_set_all_mit_torques", "slave_id, torques"),
        ("tavi3_set_all_mit_params",
         "slave_id, kp_values, kd_values, positions, velocities, torques"),
        ("tavi3_set_all_mit_params_without_retry",
         "slave_id, kp_values, kd_values, positions, velocities, torques"),
        ("tavi3_set_servo_lpf_alpha", "alpha"),
        ("tavi3_get_servo_lpf_alpha", ""),
        ("tavi3_set_servo_filter_mode", "mode"),
        ("tavi3_get_servo_filter_mode", ""),
        ("tavi3_set_servo_damping_omega", "omega"),
        ("tavi3_get_servo_damping_omega", ""),
        ("tavi3_servo_joint_with_gains", "slave_id, joint_id, target_pos, target_vel, kp, kd"),
        ("tavi3_servo_joint", "slave_id, joint_id, target_pos, target_vel"),
        ("tavi3_servo_hand_with_gains", "slave_id, target_positions, target_velocities, kp, kd"),
        ("tavi3_servo_hand", "slave_id, target_positions, target_velocities"),
        ("tavi3_servo_finger_with_gains",
         "slave_id, finger_index, target_positions, target_velocities, kp, kd"),
        ("tavi3_servo_finger", "slave_id, finger_index, target_positions, target_velocities"),
        ("tavi3_servo_thumb_with_gains", "slave_id, target_positions, target_velocities, kp, kd"),
        ("tavi3_servo_thumb", "slave_id, target_positions, target_velocities"),
        ("tavi3_start_servo_drag",
         "slave_id, joint_id, target_pos, kp, kd, vel_cap_rpm, interval_ms, idle_timeout_ms, filter_mode, omega"),
        ("tavi3_update_servo_drag", "slave_id, joint_id, target_pos"),
        ("tavi3_cancel_servo_drag", "slave_id, joint_id"),
        ("tavi3_stop_servo_drag", "slave_id, joint_id, final_pos"),
    ],
    "src/python/api/motor_tavi3": [
        ("tavi3_set_motor_position", "slave_id, motor_id, position_deg"),
        ("tavi3_set_motor_current", "slave_id, motor_id, current"),
        ("tavi3_set_motor_mit", "slave_id, motor_id, position_deg, velocity, current, kp, kd"),
        ("tavi3_set_all_motor_positions", "slave_id, positions"),
        ("tavi3_set_motor_velocity", "slave_id, motor_id, velocity"),
        ("tavi3_set_all_motor_velocities", "slave_id, velocities"),
        ("tavi3_set_all_motor_currents", "slave_id, currents"),
        ("tavi3_get_all_motor_positions", "slave_id"),
        ("tavi3_get_all_motor_velocities", "slave_id"),
        ("tavi3_get_all_motor_currents", "slave_id"),
        ("tavi3_get_motor_status_data", "slave_id"),
        ("tavi3_clear_motor_errors", "slave_id"),
        ("tavi3_get_all_motor_status", "slave_id"),
        ("tavi3_set_calibration_current", "slave_id, current"),
        ("tavi3_set_max_continuous_current", "slave_id, current"),
        ("tavi3_get_all_motor_errors", "slave_id"),
    ],
    "src/python/api/finger_ext": [
        ("tavi3_finger_control", "slave_id, finger_index, mode, params"),
        ("tavi3_thumb_control", "slave_id, mode, params"),
        ("tavi3_finger_mit_control", "slave_id, finger_index, params"),
        ("tavi3_thumb_mit_control", "slave_id, params"),
        ("tavi3_get_all_motor_temperatures", "slave_id"),
        ("tavi3_get_motor_temperature", "slave_id, joint_id"),
        ("tavi3_get_motor_sn", "slave_id, motor_id"),
        ("tavi3_get_all_motor_sns", "slave_id"),
        ("tavi3_get_motor_fw_versions", "slave_id"),
    ],
    "src/python/api/trajectory": [
        ("tavi3_move_joint", "slave_id, joint_id, target_pos, duration, dt"),
        ("tavi3_move_joint_wait", "slave_id, joint_id, target_pos, duration, dt"),
        ("tavi3_move_joint_with_speed", "slave_id, joint_id, target_pos, speed, dt"),
        ("tavi3_move_joint_with_speed_wait", "slave_id, joint_id, target_pos, speed, dt"),
        ("tavi3_move_joint_with_gains", "slave_id, joint_id, target_pos, duration, dt, kp, kd"),
        ("tavi3_move_joint_with_gains_wait",
         "slave_id, joint_id, target_pos, duration, dt, kp, kd"),
        ("tavi3_move_joint_with_speed_and_gains",
         "slave_id, joint_id, target_pos, speed, dt, kp, kd"),
        ("tavi3_move_joint_with_speed_and_gains_wait",
         "slave_id, joint_id, target_pos, speed, dt, kp, kd"),
        ("tavi3_move_hand", "slave_id, target_positions, duration, dt"),
        ("tavi3_move_hand_wait", "slave_id, target_positions, duration, dt"),
        ("tavi3_move_hand_with_speed", "slave_id, target_positions, speed, dt"),
        ("tavi3_move_hand_with_speed_wait", "slave_id, target_positions, speed, dt"),
        ("tavi3_move_hand_with_gains", "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_hand_with_gains_wait", "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_hand_with_speed_and_gains", "slave_id, target_positions, speed, dt, kp, kd"),
        ("tavi3_move_hand_with_speed_and_gains_wait",
         "slave_id, target_positions, speed, dt, kp, kd"),
        ("tavi3_move_finger", "slave_id, finger_id, target_positions, duration, dt"),
        ("tavi3_move_finger_wait", "slave_id, finger_id, target_positions, duration, dt"),
        ("tavi3_move_finger_with_gains",
         "slave_id, finger_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_finger_with_gains_wait",
         "slave_id, finger_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_finger_with_joint_gains",
         "slave_id, finger_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_finger_with_joint_gains_wait",
         "slave_id, finger_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_thumb", "slave_id, target_positions, duration, dt"),
        ("tavi3_move_thumb_wait", "slave_id, target_positions, duration, dt"),
        ("tavi3_move_thumb_with_gains", "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_thumb_with_gains_wait", "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_thumb_with_joint_gains", "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_move_thumb_with_joint_gains_wait",
         "slave_id, target_positions, duration, dt, kp, kd"),
        ("tavi3_teach_joint", "slave_id, joint_id, dt, duration"),
        ("tavi3_teach_hand", "slave_id, dt, duration"),
        ("tavi3_replay_joint", "slave_id, joint_id, positions, dt, kp, kd"),
        ("tavi3_replay_hand", "slave_id, trajectory, dt, kp, kd"),
        ("tavi3_admittance_joint",
         "slave_id, joint_id, equilibrium_pos, mass, damping, stiffness, dt, duration"),
        ("tavi3_admittance_hand",
         "slave_id, equilibrium_positions, mass, damping, stiffness, dt, duration"),
        ("tavi3_set_collision_protection_config", "slave_id, config"),
        ("tavi3_get_collision_protection_config", "slave_id"),
        ("tavi3_is_collision_active", "slave_id, joint_id"),
        ("tavi3_get_all_collision_active", "slave_id"),
        ("tavi3_reset_collision_state", "slave_id"),
    ],
    "src/python/api/touch_tavi3": [
        ("tavi3_uses_motor_api", "slave_id"),
        ("tavi3_set_all_touch_modules_enabled", "slave_id, bits"),
        ("tavi3_get_all_touch_modules_enabled", "slave_id"),
        ("tavi3_set_touch_module_enabled", "slave_id, module_id, enabled"),
        ("tavi3_get_touch_module_enabled", "slave_id, module_id"),
        ("tavi3_calibrate_touch_zero", "slave_id"),
        ("tavi3_calibrate_touch_zero_single", "slave_id, module_id"),
        ("tavi3_set_touch_data_type", "slave_id, data_type"),
        ("tavi3_get_touch_data_type", "slave_id"),
        ("tavi3_set_touch_module_value_type", "slave_id, data_type"),
        ("tavi3_get_touch_module_value_type", "slave_id"),
        ("tavi3_get_touch_summary", "slave_id"),
        ("tavi3_get_touch_module_data", "slave_id, module_id"),
        ("tavi3_get_all_touch_data", "slave_id"),
        ("tavi3_get_matrix_touch_module_serial_number", "slave_id, module_id"),
        ("tavi3_get_all_matrix_touch_module_serial_numbers", "slave_id"),
        ("tavi3_restart_matrix_touch_modules", "slave_id"),
        ("tavi3_restart_matrix_touch_module", "slave_id, module_id"),
        ("tavi3_get_matrix_touch_module_point_count", "slave_id, module_id"),
        ("tavi3_get_all_matrix_touch_module_point_counts", "slave_id"),
        ("tavi3_set_matrix_touch_output_mode", "slave_id, mode"),
        ("tavi3_set_matrix_touch_module_output_mode", "slave_id, module_id, mode"),
        ("tavi3_get_matrix_touch_output_mode", "slave_id"),
        ("tavi3_get_matrix_touch_module_output_mode", "slave_id, module_id"),
        ("tavi3_set_matrix_touch_tare", "slave_id, command"),
        ("tavi3_set_matrix_touch_module_tare", "slave_id, module_id, command"),
        ("tavi3_get_matrix_touch_tare_status", "slave_id"),
        ("tavi3_get_matrix_touch_module_tare_status", "slave_id, module_id"),
        ("tavi3_get_all_matrix_touch_module_tare_statuses", "slave_id"),
        ("tavi3_calibrate_pressure_touch_zero", "slave_id"),
        ("tavi3_calibrate_pressure_touch_module_zero", "slave_id, module_id"),
        ("tavi3_set_pressure_touch_force_tare", "slave_id, command"),
        ("tavi3_set_pressure_touch_module_force_tare", "slave_id, module_id, command"),
    ],
}

# The order in which the type stub lists the families.
STUB_FAMILY_ORDER = [
    "src/python/py_device",
    "src/python/api/system",
    "src/python/api/tavi3_control",
    "src/python/api/touch_tavi3",
    "src/python/api/motor_tavi3",
    "src/python/api/trajectory",
    "src/python/api/finger_ext",
]

# The module's names, step by step in the order the module adds them.
REGISTRATION_STEPS = [
    ["__version__"],
    ["LogLevel", "ZelkoHardwareType", "ZelkoProtocolType"],
    ["ProtocolType"],
    ["Baudrate", "BaudrateCAN", "ZelkoError", "HandType", "SkuType", "FingerUnitMode", "DfuState",
     "TouchVendor", "ControlMode", "OtaTarget", "TouchDataMode", "TouchModuleValueType",
     "MatrixTouchOutputMode", "MatrixTouchTareCommand", "PressureTouchForceTareCommand",
     "MatrixTouchTareStatus", "CollisionDetectionSource", "CollisionProtectionStrategy"],
    ["DeviceContext"],
    ["SerialPortCfg", "DeviceInfo", "Tavi3MotorStatusData", "Tavi3TouchData", "FingertipPose",
     "Tavi3SystemStatus", "CollisionProtectionConfig"],
    ["Tavi3MotorStatusBuffer", "Tavi3TouchDataBuffer", "DataCollector"],
    ["get_sdk_version", "init_logging"],
    ["available_usb_ports", "list_available_ports"],
    ["modbus_open", "modbus_close", "init_device_handler", "close_device_handler"],
    ["DetectedDevice"],
    ["Tavi3AutoDetector"],
    ["tavi3_auto_detect", "tavi3_auto_detect_device", "tavi3_auto_detect_modbus"],
    ["init_from_detected"],
    ["tavi3_set_skip_device_info_query"],
    ["ZqwlDeviceInfo"],
    ["list_zqwl_devices", "init_zqwl_canfd", "close_zqwl", "scan_canfd_devices",
     "init_socketcan_canfd", "close_socketcan", "is_socketcan_available"],
    ["set_can_tx_callback", "set_can_rx_callback", "set_modbus_read_input_callback",
     "set_modbus_read_holding_callback", "set_modbus_write_callback"],
]

# The module functions' records: the label of their group and their parameters, each default as
# the type stub writes it.
FUNCTION_RECORDS = {
    "init_device_handler": ("src/python/py_connection",
                            "protocol_type, master_id=0, slave_id=None, hw_type=None"),
    "modbus_open": ("src/python/py_connection", "port_name, baudrate"),
    "modbus_close": ("src/python/py_connection", "client"),
    "close_device_handler": ("src/python/py_connection", "client"),
    "tavi3_auto_detect": ("src/python/py_detect",
                          "scan_all=False, port=None, protocol=None, slave_id=None, "
                          "modbus_baudrate=None, canfd_data_baudrate=None, broadcast=True"),
    "tavi3_auto_detect_device": ("src/python/py_detect", "port_name=None, quick=True"),
    "tavi3_auto_detect_modbus": ("src/python/py_detect", "port_name=None, quick=True"),
    "init_from_detected": ("src/python/py_detect", "device"),
    "tavi3_set_skip_device_info_query": ("src/python/py_detect", "skip"),
    "get_sdk_version": ("src/python/py_mod", ""),
    "init_logging": ("src/python/py_mod", "level=LogLevel.Info"),
    "list_available_ports": ("src/python/py_mod", ""),
    "available_usb_ports": ("src/python/py_serial", "vid, pid"),
    "set_can_rx_callback": ("src/python/callback", "func"),
    "set_can_tx_callback": ("src/python/callback", "func"),
    "set_modbus_read_input_callback": ("src/python/callback", "func"),
    "set_modbus_read_holding_callback": ("src/python/callback", "func"),
    "set_modbus_write_callback": ("src/python/callback", "func"),
    "list_zqwl_devices": ("src/python/py_zqwl", ""),
    "init_zqwl_canfd": ("src/python/py_zqwl",
                        "port_name, arb_baudrate=1000000, data_baudrate=5000000"),
    "close_zqwl": ("src/python/py_zqwl", ""),
    "scan_canfd_devices": ("src/python/py_zqwl", "ctx, candidate_ids=None, timeout_ms=500"),
    "init_socketcan_canfd": ("src/python/py_socketcan", "iface=None"),
    "close_socketcan": ("src/python/py_socketcan", ""),
    "is_socketcan_available": ("src/python/py_socketcan", "iface"),
}


def parameters(text: str) -> list[str]:
    return text.split(", ") if text else []


# --- the declarations -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def records() -> dict:
    """The rows' records, from the stub generator's copy of the module."""
    found = declared_records()
    if found is None:
        pytest.skip(OUTSIDE_THE_KIT
                    + "the stub generator's copy of the module is built with the module")
    return found


def parameter_text(record: dict) -> str:
    """A callable's parameters as the tables write them: "a, b=0"."""
    return ", ".join(p["name"] + ("" if p["default"] is None else "=" + p["default"])
                     for p in record["params"])


def declared(records: dict, class_name: str | None) -> list[tuple[str, list[tuple[str, str]]]]:
    """(label, [(name, parameters)]) of each block of `class_name` (None: the module functions),
    in the order the records give."""
    return [(block["source"], [(c["name"], parameter_text(c)) for c in block["callables"]])
            for block in records["blocks"] if block["class"] == class_name]


def test_device_context_is_declared_family_by_family_as_the_table_gives(records: dict) -> None:
    assert declared(records, "DeviceContext") == [
        (label, DEVICE_CONTEXT[label]) for label in STUB_FAMILY_ORDER]


def test_the_method_table_holds_the_families_in_their_order() -> None:
    cls = main_mod.DeviceContext
    methods = [name for name, value in vars(cls).items()
               if not name.startswith("__") and type(value).__name__ != "getset_descriptor"]
    assert methods == [name for rows in DEVICE_CONTEXT.values() for name, _ in rows]
    for rows in DEVICE_CONTEXT.values():
        for name, params in rows:
            expected = "($self" + "".join(", " + p for p in parameters(params)) + ")"
            assert getattr(cls, name).__text_signature__ == expected, name


def test_the_module_names_follow_the_registration_steps() -> None:
    assert main_mod.__all__ == [name for step in REGISTRATION_STEPS for name in step]
    assert main_mod.ProtocolType is main_mod.ZelkoProtocolType


def test_every_module_function_is_declared_once_in_its_group(records: dict) -> None:
    declared_functions = [(name, (label, params))
                          for label, rows in declared(records, None) for name, params in rows]
    assert sorted(declared_functions) == sorted(FUNCTION_RECORDS.items())
    exported = [name for name in main_mod.__all__ if callable(getattr(main_mod, name))
                and not isinstance(getattr(main_mod, name), type)]
    assert sorted(exported) == sorted(FUNCTION_RECORDS)


def test_every_label_names_the_units_that_declare_its_rows(records: dict) -> None:
    """A block's label names a source unit of the kit (that of its rows, or of the native class
    they serve), or the common prefix of the units of a family split by its parts."""
    for block in records["blocks"]:
        label = block["source"]
        units = [ROOT / f"{label}.cpp", *sorted(ROOT.glob(f"{label}_*.cpp"))]
        assert any(unit.is_file() for unit in units), label


# --- the rules of the declarations ------------------------------------------------------------

# Each fault is a declaration of the test copy of the module that the environment switches on; the
# import fails with the error (and its cause) that names what was declared wrong.
DECLARATION_FAULTS = [
    ("method declared twice",
     "An error occurred while initializing class DeviceContext",
     "DeviceContext.close is declared twice"),
    ("section left empty",
     "An error occurred while initializing class DeviceContext",
     "section 0 of the block tests/probe/declaration_fault_rows has no row"),
    ("blocks of one rank",
     "An error occurred while initializing class DeviceContext",
     "the blocks src/python/api/tavi3_control and tests/probe/declaration_fault_rows/taken_rank "
     "of DeviceContext share the place 2"),
    ("functions in no listed block",
     "the functions of tests/probe/declaration_fault_rows/functions stand nowhere among the "
     "module's names",
     None),
    ("function declared twice", "frame_probe.get_sdk_version is declared twice", None),
    ("section declared in two units",
     "section 1 of the block src/python/py_mod is declared in more than one unit", None),
]


@pytest.mark.parametrize("fault,error,cause", DECLARATION_FAULTS,
                         ids=[f[0] for f in DECLARATION_FAULTS])
def test_a_declaration_that_breaks_a_rule_fails_the_import(fault: str, error: str,
                                                           cause: str | None) -> None:
    from tests.support.probe_module import probe_or_skip

    probe = Path(probe_or_skip().__file__)
    result = run_python(f"""
        import importlib.util, os
        os.environ["KX_PROBE_DECLARATION_FAULT"] = {fault!r}
        found = importlib.util.spec_from_file_location("frame_probe", {str(probe)!r})
        module = importlib.util.module_from_spec(found)
        try:
            found.loader.exec_module(module)
        except RuntimeError as e:
            print(e)
            print(e.__cause__)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [error, str(cause)]
