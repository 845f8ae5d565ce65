"""Removes a dependency from an application."""

from velnor.cloud.services.actions.base import CloudActionBase

class DeleteDepenencyAction(CloudActionBase):
    def action(
        self,
        dependency_name: str,
        application_name: str | None = None,
        application_uuid: str | None = None,
    ) -> bool: ...
