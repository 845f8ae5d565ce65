"""A single-request cloud action as a framework developer would write it in Python.

The same steps as `velnor.cloud.services.actions.quorra`, written plainly: the baseline its speed
is measured against.
"""

import base64

from velnor.cloud.services.actions.base import CloudActionBase


def _incorrect_type(name: str, value: object) -> str:
    return f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"


class QuorraAction(CloudActionBase):
    def action(
        self,
        secret_name: str,
        secret_value: str,
        application_uuid: str | None = None,
        application_name: str | None = None,
    ) -> bool:
        if type(secret_name) is not str:
            raise TypeError(_incorrect_type("secret_name", secret_name))
        if type(secret_value) is not str:
            raise TypeError(_incorrect_type("secret_value", secret_value))
        encrypted_data = self._credentials_data()
        execute_transaction = self.execute_transaction
        execute_transaction(
            "CreateSecret",
            {
                "data": base64.b64encode(encrypted_data).decode("utf-8"),
                "secret_name": secret_name,
                "secret_value": secret_value,
                "application_uuid": application_uuid,
                "application_name": application_name,
            },
        )
        return True
